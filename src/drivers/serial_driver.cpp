#include "drivers/serial_driver.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/single_writer_counter.hpp"
#include "drivers/line_assembler.hpp"
#include "drivers/open_failure.hpp"

namespace velto {
SerialDriver::SerialDriver(const SourceConfig& config, DriverSink& sink,
                           std::size_t read_chunk_bytes)
    : Driver(config, sink),
      settings_(read_serial_options(options())),
      record_parser_(settings_.parser, settings_.csv_fields),
      read_chunk_bytes_(std::max<std::size_t>(read_chunk_bytes, 1)) {
    handle_.set_read_latency(settings_.read_latency);
}

SerialDriver::~SerialDriver() {
    // The worker reads handle_ and the parser: end it before they go.
    stop();
    close_port();
}

nlohmann::json SerialDriver::stats() const {
    auto out = Driver::stats();
    out["bytes_read"] = bytes_read_.load();
    out["parse_errors"] = parse_errors_.load();
    out["port"] = settings_.port;
    out["baudrate"] = settings_.baudrate;
    return out;
}

nlohmann::json SerialDriver::parse_line(std::string_view line) {
    return record_parser_.parse(line, parse_errors_);
}

void SerialDriver::fail_open(bool quiet, const char* what) {
    const std::string path = SerialPort::device_path(settings_.port);
    note_failure(detail::describe_failure(detail::DeviceKind::kSerial, path, handle_.error()));
    close_port();
    if (quiet) return;
    spdlog::error(fmt::runtime(what), settings_.port);
    spdlog::error("{}", last_error());
}

bool SerialDriver::open_port(bool quiet) {
    // The path is resolved afresh on every open, so a /dev/serial/by-id link follows its adapter
    // to whatever ttyUSB number it comes back with.
    if (!handle_.open(SerialPort::device_path(settings_.port))) {
        fail_open(quiet, "Failed to open serial port {}");
        return false;
    }
    if (!handle_.read_settings()) {
        fail_open(quiet, "GetCommState failed for {}");
        return false;
    }
    if (!handle_.apply_settings(settings_.baudrate)) {
        fail_open(quiet, "SetCommState failed for {}");
        return false;
    }
    spdlog::info("Opened serial port {} @ {} baud", settings_.port, settings_.baudrate);
    return true;
}

void SerialDriver::close_port() noexcept { handle_.close(); }

void SerialDriver::handle_line(std::string_view line) {
    // The same text as to_payload(parse_line(line)); a flat object takes the fast path.
    payload_.clear();
    if (!record_parser_.parses_json() || !flat_json_writer_.write(line, payload_)) {
        payload_ = RecordParser::to_payload(parse_line(line));
    }
    publish(payload_.data(), payload_.size());
}

void SerialDriver::run() {
    keep_device(settings_.reconnect, "serial port " + settings_.port, [this](bool quiet) {
        if (!open_port(quiet)) {
            if (!quiet) spdlog::error("Failed to open serial port {}", settings_.port);
            return SessionEnd::kFailed;
        }
        device_opened();
        const SessionEnd end = read_port();
        close_port();
        return end;
    });
}

Driver::SessionEnd SerialDriver::read_port() {
    std::vector<std::uint8_t> chunk(read_chunk_bytes_);
    // A new assembler per session: a partial line at a loss is dropped, as at a failed read.
    LineAssembler assembler;
    while (!stop_requested()) {
        const auto result = handle_.read(chunk, kReadTimeoutMs);
        if (result.status == SerialPort::ReadStatus::kLost) {
            note_failure(handle_.failure_text());
            return SessionEnd::kLost;
        }
        if (result.status == SerialPort::ReadStatus::kFailed) {
            // A failure that need not repeat: the partial line is lost with the read, and the
            // pause keeps a descriptor that fails at once from spinning a core.
            assembler.next_line();
            if (!wait_unless_stopped(std::chrono::milliseconds(kReadTimeoutMs))) break;
            continue;
        }
        const std::span<const std::uint8_t> bytes(chunk.data(), result.count);
        std::size_t pos = 0;
        bool stopped = false;
        while (pos < bytes.size() && !stopped) {
            const auto before = pos;
            const bool complete = assembler.take(bytes, pos);
            add_single_writer(bytes_read_, pos - before);
            if (!complete) break;
            handle_line(assembler.line());
            assembler.next_line();
            // Stop is checked after each handled line; the rest of the chunk is dropped with
            // the port, like bytes still unread in the device.
            stopped = stop_requested();
        }
    }
    return SessionEnd::kStopped;
}

}  // namespace velto
