#include "drivers/driver_options.hpp"

#include <algorithm>
#include <string>

#include "drivers/option_reader.hpp"

namespace velto {

using detail::read_int32_option;
using detail::read_int64_option;

namespace {

// A duration option in milliseconds, held in `low` .. `high`: absent gives `fallback`, a value
// outside the range the nearest end of it.
std::chrono::milliseconds read_held_ms(const nlohmann::json& options, const char* key,
                                       std::chrono::milliseconds fallback,
                                       std::chrono::milliseconds low,
                                       std::chrono::milliseconds high) {
    // An unsigned value above the signed range would wrap to a negative one: it is just large.
    const auto it = options.is_object() ? options.find(key) : options.end();
    if (it != options.end() && it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(high.count())) {
        return high;
    }
    const std::int64_t ms = read_int64_option(options, key, fallback.count());
    return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, low.count(), high.count()));
}

// "{key} {value} is outside {low}..{high}" when `value` is, else empty.
std::string range_refusal(const char* key, std::int64_t value, std::int64_t low,
                          std::int64_t high) {
    if (value >= low && value <= high) return {};
    return std::string(key) + " " + std::to_string(value) + " is outside " + std::to_string(low) +
           ".." + std::to_string(high);
}

}  // namespace

// Each reader takes its keys in the order the drivers always read them, so a document with
// several wrong keys fails on the same key as before.

ReconnectOptions read_reconnect_options(const nlohmann::json& options) {
    ReconnectOptions out;
    out.reconnect = options.value("reconnect", false);
    out.max_wait = read_held_ms(options, "reconnect_max_ms", out.max_wait,
                                ReconnectOptions::kFirstWait, ReconnectOptions::kLongestWait);
    return out;
}

SerialOptions read_serial_options(const nlohmann::json& options) {
    SerialOptions out;
    out.port = options.value("port", std::string());
    // Zero and negative rates pass here and are refused when the port is set up, with their log
    // lines; a rate beyond 32 bits is refused now, since its low bits (4294976896 gives 9600)
    // would open the port at a rate nobody asked for.
    out.baudrate =
        read_int32_option(options, "baudrate", out.baudrate, detail::WideInteger::kRefuse);
    out.parser = options.value("parser", out.parser);
    if (options.contains("csv_fields")) {
        out.csv_fields = options.at("csv_fields").get<std::vector<std::string>>();
    }
    out.read_latency = read_held_ms(options, "read_latency_ms", out.read_latency,
                                    std::chrono::milliseconds(0),
                                    SerialOptions::kLongestReadLatency);
    out.reconnect = read_reconnect_options(options);
    out.framing = read_serial_framing(options);
    return out;
}

SPIOptions read_spi_options(const nlohmann::json& options) {
    SPIOptions out;
    out.bus = options.value("bus", out.bus);
    // Numbers are read as 32-bit signed values and kept in the field's width: 259 gives mode 3.
    out.mode = static_cast<std::uint8_t>(read_int32_option(options, "mode", out.mode));
    out.speed_hz = static_cast<std::uint32_t>(
        read_int32_option(options, "speed_hz", static_cast<std::int32_t>(out.speed_hz)));
    out.bits_per_word =
        static_cast<std::uint8_t>(read_int32_option(options, "bits_per_word", out.bits_per_word));
    out.poll_interval_us = static_cast<std::uint32_t>(read_int32_option(
        options, "poll_interval_us", static_cast<std::int32_t>(out.poll_interval_us)));
    out.sensor_type = options.value("sensor_type", out.sensor_type);
    // 64 bits, so that a length far outside 1..512 is refused rather than wrapped into range.
    out.transfer_length = read_int64_option(options, "transfer_length", out.transfer_length);
    out.reconnect = read_reconnect_options(options);
    out.refusal = range_refusal("transfer_length", out.transfer_length,
                                SPIOptions::kMinTransferLength, SPIOptions::kMaxTransferLength);
    return out;
}

I2COptions read_i2c_options(const nlohmann::json& options) {
    I2COptions out;
    out.bus = options.value("bus", out.bus);
    // Numbers are read as 32-bit signed values and kept in the field's width: 300 gives 44.
    out.device_address = static_cast<std::uint8_t>(
        read_int32_option(options, "device_address", out.device_address));
    out.register_address = static_cast<std::uint8_t>(
        read_int32_option(options, "register_address", out.register_address));
    out.read_length = read_int32_option(options, "read_length",
                                        static_cast<std::int32_t>(out.read_length));
    out.poll_interval_us = static_cast<std::uint32_t>(read_int32_option(
        options, "poll_interval_us", static_cast<std::int32_t>(out.poll_interval_us)));
    out.sensor_type = options.value("sensor_type", out.sensor_type);
    out.reconnect = read_reconnect_options(options);
    out.refusal = range_refusal("read_length", out.read_length, I2COptions::kMinReadLength,
                                I2COptions::kMaxReadLength);
    return out;
}

}  // namespace velto
