#include "drivers/serial_driver.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/single_writer_counter.hpp"
#include "drivers/line_assembler.hpp"
#include "drivers/option_reader.hpp"

namespace velto {
namespace {

std::string read_port(const nlohmann::json& options) {
    // value() throws type_error 306 when the options are not an object, 302 for a wrong type.
    return options.value("port", std::string());
}

std::int32_t read_baudrate(const nlohmann::json& options) {
    // Zero and negative rates pass here and are refused when the port is set up, with their log
    // lines; a rate beyond 32 bits is refused now, since its low bits (4294976896 gives 9600)
    // would open the port at a rate nobody asked for.
    return detail::read_int32_option(options, "baudrate", 115200, detail::WideInteger::kRefuse);
}

std::vector<std::string> read_csv_fields(const nlohmann::json& options) {
    if (!options.contains("csv_fields")) return {};
    return options.at("csv_fields").get<std::vector<std::string>>();
}

}  // namespace

SerialDriver::SerialDriver(const SourceConfig& config, SensorBuffer* buffer,
                           std::size_t read_chunk_bytes)
    : Driver(config, buffer),
      port_(read_port(options())),
      baudrate_(read_baudrate(options())),
      parser_(options().value("parser", std::string("json"))),
      csv_fields_(read_csv_fields(options())),
      record_parser_(parser_, csv_fields_),
      read_chunk_bytes_(std::max<std::size_t>(read_chunk_bytes, 1)) {}

SerialDriver::~SerialDriver() {
    // The worker reads handle_ and the parser: end it before they go.
    stop();
    close_port();
}

nlohmann::json SerialDriver::stats() const {
    auto out = Driver::stats();
    out["bytes_read"] = bytes_read_.load();
    out["parse_errors"] = parse_errors_.load();
    out["port"] = port_;
    out["baudrate"] = baudrate_;
    return out;
}

nlohmann::json SerialDriver::parse_line(std::string_view line) {
    return record_parser_.parse(line, parse_errors_);
}

bool SerialDriver::open_port() {
    if (!handle_.open(SerialPort::device_path(port_))) {
        spdlog::error("Failed to open serial port {}", port_);
        return false;
    }
    if (!handle_.read_settings()) {
        spdlog::error("GetCommState failed for {}", port_);
        close_port();
        return false;
    }
    if (!handle_.apply_settings(baudrate_)) {
        spdlog::error("SetCommState failed for {}", port_);
        close_port();
        return false;
    }
    spdlog::info("Opened serial port {} @ {} baud", port_, baudrate_);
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

void SerialDriver::pause_after_failed_read() {
    // A dead device fails every read at once; without this pause the loop would spin a core
    // until stop. Sliced so a stop request still ends the worker within a few milliseconds.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (!stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kSlice);
    }
}

void SerialDriver::run() {
    if (!open_port()) {
        spdlog::error("Failed to open serial port {}", port_);
        return;
    }
    std::vector<std::uint8_t> chunk(read_chunk_bytes_);
    LineAssembler assembler;
    while (!stop_requested()) {
        const auto result = handle_.read(chunk, kReadTimeoutMs);
        if (result.status == SerialPort::ReadStatus::kFailed) {
            assembler.next_line();  // the partial line is lost with the failed read
            pause_after_failed_read();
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
    close_port();
}

}  // namespace velto
