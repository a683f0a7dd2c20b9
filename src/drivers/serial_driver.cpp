#include "drivers/serial_driver.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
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
    out["raw_lines"] = raw_lines_.load();
    out["port"] = settings_.port;
    out["baudrate"] = settings_.baudrate;
    return out;
}

nlohmann::json SerialDriver::parse_line(std::string_view line) {
    // The worker is the only writer of parse_errors_, so a change across the call is this line.
    const auto rejected_before = parse_errors_.load();
    nlohmann::json record = record_parser_.parse(line, parse_errors_);
    if (parse_errors_.load() != rejected_before) {
        if (raw_lines_.load() == 0) {
            spdlog::warn("{}: line is not JSON; passing it on as {{\"raw\": ...}}; set "
                         "\"parser\": \"raw\" or \"csv\" in the source if the device sends text",
                         source_id());
        }
        add_single_writer(raw_lines_);
    }
    return record;
}

std::size_t SerialDriver::write(std::span<const std::uint8_t> data) {
    const std::lock_guard<std::mutex> guard(port_lock_);
    if (!writable_) {
        const std::string why = last_error();
        throw std::runtime_error(source_id() + ": serial port " + settings_.port + " is not open (" +
                                 device_state_name(state()) + (why.empty() ? "" : ": " + why) +
                                 ")");
    }
    const auto result =
        handle_.write(data, kWriteIdleLimit, [this] { return stop_requested(); });
    const auto sent = std::to_string(result.written) + " of " + std::to_string(data.size());
    if (result.error != 0) {
        throw std::runtime_error(source_id() + ": writing to serial port " + settings_.port +
                                 " failed after " + sent + " bytes: " +
                                 detail::error_text(result.error));
    }
    if (result.timed_out) {
        throw std::runtime_error(source_id() + ": serial port " + settings_.port + " took " +
                                 sent + " bytes, then none for " +
                                 std::to_string(kWriteIdleLimit.count()) +
                                 " ms (flow control holding it?)");
    }
    if (result.stopped) {
        throw std::runtime_error(source_id() + ": the source stopped after " + sent +
                                 " bytes were written");
    }
    return result.written;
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
    if (!handle_.apply_settings(settings_.baudrate, settings_.framing)) {
        fail_open(quiet, "SetCommState failed for {}");
        return false;
    }
    // After the settings: bytes that arrived under the old ones are dropped with the rest.
    if (settings_.framing.flush_on_open && !handle_.flush_input()) {
        spdlog::warn("{}: could not discard what serial port {} queued before the open: {}",
                     source_id(), settings_.port, handle_.failure_text());
    }
    spdlog::info("Opened serial port {} @ {} baud", settings_.port, settings_.baudrate);
    open_for_writes();
    return true;
}

void SerialDriver::open_for_writes() {
    const std::lock_guard<std::mutex> guard(port_lock_);
    const auto& init = settings_.framing.init;
    if (!init.empty()) {
        const auto result = handle_.write(
            std::span(reinterpret_cast<const std::uint8_t*>(init.data()), init.size()),
            kWriteIdleLimit, [this] { return stop_requested(); });
        // A device that is gone shows at the next read; one that holds the line is told once
        // per open, and reading goes on either way.
        if (result.error != 0 || result.timed_out) {
            spdlog::warn("{}: sent {} of {} bytes of \"init\" to serial port {}: {}", source_id(),
                         result.written, init.size(), settings_.port,
                         result.error != 0 ? detail::error_text(result.error)
                                           : "the port took no more (flow control holding it?)");
        }
    }
    writable_ = true;
}

void SerialDriver::close_port() noexcept {
    {
        // From here no write() touches the descriptor, and none is under way.
        const std::lock_guard<std::mutex> guard(port_lock_);
        writable_ = false;
    }
    handle_.close();
}

void SerialDriver::handle_line(std::string_view line) {
    // The same text as to_payload(parse_line(line)); a flat object takes the fast path.
    payload_.clear();
    ShapeTable* const shapes = this->shapes();
    PayloadNote* const note = shapes != nullptr ? &note_ : nullptr;
    if (!record_parser_.parses_json() || !flat_json_writer_.write(line, payload_, note)) {
        payload_ = RecordParser::to_payload(parse_line(line));
        publish(payload_.data(), payload_.size());
        return;
    }
    const bool noted = note != nullptr && note->count > 0;
    if (noted && flat_json_writer_.key_order_version() != note_keys_version_) {
        note_keys_version_ = flat_json_writer_.key_order_version();
        note_shape_ = shapes->intern(flat_json_writer_.key_order());
    }
    if (noted) note->shape = note_shape_;
    publish(payload_.data(), payload_.size(), noted && note_shape_ != 0 ? note : nullptr);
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
    LineAssembler assembler(settings_.framing.eol);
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
