// The settings of each kind of driver, read once from a source's options object on the runtime's
// thread, before any worker exists. One reader per protocol, each going through option_reader for
// its numbers, so every driver converts numbers the same way. A key of the wrong JSON type throws
// the library's type_error (306 when the options are not an object, 302 for a present key).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/serial_framing.hpp"

namespace velto {

/// What a driver does when its device is lost or missing.
struct ReconnectOptions {
    /// Shortest and first wait before reopening; also the floor of "reconnect_max_ms".
    static constexpr std::chrono::milliseconds kFirstWait{50};
    /// Ceiling of "reconnect_max_ms": an hour, so the doubling never overflows.
    static constexpr std::chrono::milliseconds kLongestWait{3600000};

    bool reconnect = false;                  // "reconnect"
    std::chrono::milliseconds max_wait{2000};  // "reconnect_max_ms", held in 50 ms .. 1 hour
};

struct SerialOptions {
    /// Ceiling of "read_latency_ms".
    static constexpr std::chrono::milliseconds kLongestReadLatency{100};

    std::string port;                     // "port"
    std::int32_t baudrate = 115200;       // "baudrate"
    std::string parser = "json";          // "parser"
    std::vector<std::string> csv_fields;  // "csv_fields"
    std::chrono::milliseconds read_latency{2};  // "read_latency_ms", held in 0 .. 100
    ReconnectOptions reconnect;
    SerialFraming framing;  // "bytesize", "parity", "stopbits", "flow_control", "eol", ...
};

struct SPIOptions {
    static constexpr std::int64_t kMinTransferLength = 1;
    static constexpr std::int64_t kMaxTransferLength = 512;

    std::string bus = "/dev/spidev0.0";  // "bus"
    std::uint8_t mode = 0;               // "mode", low 8 bits
    std::uint32_t speed_hz = 1000000;    // "speed_hz", low 32 bits
    std::uint8_t bits_per_word = 8;      // "bits_per_word", low 8 bits
    std::uint32_t poll_interval_us = 1000;  // "poll_interval_us", low 32 bits
    std::string sensor_type = "generic";    // "sensor_type"
    std::int64_t transfer_length = 4;       // "transfer_length", kept as given
    ReconnectOptions reconnect;
    /// Why the worker must refuse to start ("transfer_length 600 is outside 1..512"); empty when
    /// the settings are in range. Out-of-range values are kept, so the driver reports them.
    std::string refusal;
};

struct I2COptions {
    static constexpr std::int64_t kMinReadLength = 1;
    static constexpr std::int64_t kMaxReadLength = 512;

    std::string bus = "/dev/i2c-1";      // "bus"
    std::uint8_t device_address = 0x68;  // "device_address", low 8 bits
    std::uint8_t register_address = 0;   // "register_address", low 8 bits
    std::int64_t read_length = 6;        // "read_length", kept as given
    std::uint32_t poll_interval_us = 10000;  // "poll_interval_us", low 32 bits
    std::string sensor_type = "generic";     // "sensor_type"
    ReconnectOptions reconnect;
    /// As SPIOptions::refusal, for "read_length".
    std::string refusal;
};

/// "reconnect" (a boolean) and "reconnect_max_ms" (a number, held in 50 .. 3600000).
ReconnectOptions read_reconnect_options(const nlohmann::json& options);
SerialOptions read_serial_options(const nlohmann::json& options);
SPIOptions read_spi_options(const nlohmann::json& options);
I2COptions read_i2c_options(const nlohmann::json& options);

}  // namespace velto
