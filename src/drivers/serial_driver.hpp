// Driver for "serial" sources: on its worker thread it opens one serial port exclusively, cuts
// the received bytes into lines, turns each line into a JSON record (RecordParser), and publishes
// the record's compact text. The runtime's thread constructs it (reading the options), starts,
// stops, reads stats and destroys it; open_port, close_port and parse_line run on the worker.
// write() may come from any thread: it takes the port lock, under which the worker also sends the
// "init" text and marks the port open or closed, so a write never meets a descriptor that is
// being opened, closed or reopened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/driver.hpp"
#include "drivers/driver_options.hpp"
#include "json/flat_json_writer.hpp"
#include "drivers/record_parser.hpp"
#include "drivers/serial_port.hpp"

namespace velto {

class SerialDriver final : public Driver {
public:
    /// Bytes asked for per read: a few KiB, so a burst of lines costs one system call.
    static constexpr std::size_t kReadChunkBytes = 4096;
    /// Longest wait for data per read, and the pause after a failed read that does not mean the
    /// device is gone.
    static constexpr int kReadTimeoutMs = 50;

    /// Longest time a write waits while the port takes no byte (flow control holding it).
    static constexpr std::chrono::milliseconds kWriteIdleLimit{2000};

    /// Reads "port", "baudrate", "parser", "csv_fields", "read_latency_ms", "reconnect",
    /// "reconnect_max_ms" and the framing keys (SerialFraming); a key of the wrong JSON type, a
    /// "baudrate" outside the signed 32-bit range, or a framing value out of range throws the
    /// library's type_error. `read_chunk_bytes` (at least 1) only exists
    /// for measurements.
    SerialDriver(const SourceConfig& config, DriverSink& sink,
                 std::size_t read_chunk_bytes = kReadChunkBytes);
    ~SerialDriver() override;

    /// Base members plus "bytes_read", "parse_errors", "raw_lines", "port" and "baudrate".
    nlohmann::json stats() const override;

    /// Sends `data` to the device from any thread; returns the bytes written (all of them).
    /// Throws std::runtime_error, in one line, when the port is not open now, the write fails,
    /// or the port takes no byte for kWriteIdleLimit (the message says how many went out).
    std::size_t write(std::span<const std::uint8_t> data);

    /// One JSON record for a received line, by the configured parser kind.
    nlohmann::json parse_line(std::string_view line);

    const std::string& port() const noexcept { return settings_.port; }
    std::int32_t baudrate() const noexcept { return settings_.baudrate; }
    const std::string& parser() const noexcept { return settings_.parser; }
    const std::vector<std::string>& csv_fields() const noexcept { return settings_.csv_fields; }
    std::chrono::milliseconds read_latency() const noexcept { return settings_.read_latency; }
    const ReconnectOptions& reconnect() const noexcept { return settings_.reconnect; }
    const SerialFraming& framing() const noexcept { return settings_.framing; }
    /// Snapshots, read from the runtime's thread while the worker runs.
    std::uint64_t bytes_read() const noexcept { return bytes_read_.load(); }
    std::uint64_t parse_errors() const noexcept { return parse_errors_.load(); }
    /// Lines the "json" parser passed on as {"raw": line}.
    std::uint64_t raw_lines() const noexcept { return raw_lines_.load(); }

protected:
    void run() override;

private:
    bool open_port(bool quiet);
    void close_port() noexcept;
    void handle_line(std::string_view line);
    SessionEnd read_port();
    void fail_open(bool quiet, const char* what);
    /// Sends the "init" text and marks the port open for write(), under the port lock.
    void open_for_writes();

    const SerialOptions settings_;
    RecordParser record_parser_;
    // Worker-owned: the "json" parser's fast path, and the payload text reused line after line.
    FlatJsonWriter flat_json_writer_;
    std::string payload_;
    // What the writer learnt of the payload, and the shape id of the key order it last wrote
    // (interned once per change of keys, not per line).
    PayloadNote note_;
    std::uint64_t note_keys_version_ = 0;
    std::uint32_t note_shape_ = 0;
    const std::size_t read_chunk_bytes_;
    SerialPort handle_;
    std::atomic<std::uint64_t> bytes_read_{0};
    std::atomic<std::uint64_t> parse_errors_{0};
    std::atomic<std::uint64_t> raw_lines_{0};
    // Held by write() while it uses the descriptor, and by the worker while it sends "init" and
    // changes writable_; the worker opens and closes the descriptor only while writable_ is false.
    mutable std::mutex port_lock_;
    bool writable_ = false;  // guarded by port_lock_
};

}  // namespace velto
