// Driver for "serial" sources: on its worker thread it opens one serial port exclusively, cuts
// the received bytes into lines, turns each line into a JSON record (RecordParser), and publishes
// the record's compact text. The runtime's thread constructs it (reading the options), starts,
// stops, reads stats and destroys it; open_port, close_port and parse_line run on the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

    /// Reads "port", "baudrate", "parser", "csv_fields", "read_latency_ms", "reconnect" and
    /// "reconnect_max_ms"; a key of the wrong JSON type, or a "baudrate" outside the signed
    /// 32-bit range, throws the library's type_error. `read_chunk_bytes` (at least 1) only exists
    /// for measurements.
    SerialDriver(const SourceConfig& config, DriverSink& sink,
                 std::size_t read_chunk_bytes = kReadChunkBytes);
    ~SerialDriver() override;

    /// Base members plus "bytes_read", "parse_errors", "port" and "baudrate".
    nlohmann::json stats() const override;

    /// One JSON record for a received line, by the configured parser kind.
    nlohmann::json parse_line(std::string_view line);

    const std::string& port() const noexcept { return settings_.port; }
    std::int32_t baudrate() const noexcept { return settings_.baudrate; }
    const std::string& parser() const noexcept { return settings_.parser; }
    const std::vector<std::string>& csv_fields() const noexcept { return settings_.csv_fields; }
    std::chrono::milliseconds read_latency() const noexcept { return settings_.read_latency; }
    const ReconnectOptions& reconnect() const noexcept { return settings_.reconnect; }
    /// Snapshots, read from the runtime's thread while the worker runs.
    std::uint64_t bytes_read() const noexcept { return bytes_read_.load(); }
    std::uint64_t parse_errors() const noexcept { return parse_errors_.load(); }

protected:
    void run() override;

private:
    bool open_port(bool quiet);
    void close_port() noexcept;
    void handle_line(std::string_view line);
    SessionEnd read_port();
    void fail_open(bool quiet, const char* what);

    const SerialOptions settings_;
    RecordParser record_parser_;
    // Worker-owned: the "json" parser's fast path, and the payload text reused line after line.
    FlatJsonWriter flat_json_writer_;
    std::string payload_;
    const std::size_t read_chunk_bytes_;
    SerialPort handle_;
    std::atomic<std::uint64_t> bytes_read_{0};
    std::atomic<std::uint64_t> parse_errors_{0};
};

}  // namespace velto
