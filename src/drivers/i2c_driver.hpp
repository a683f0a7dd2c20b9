// Driver for a source whose protocol is "i2c": polls a register block of one device through the
// Linux i2c-dev node named by "bus", one combined write-then-read transaction per poll, and
// publishes the bytes read. A bus that goes away (ENODEV, ESHUTDOWN) is reported and, with
// "reconnect", reopened; a device that does not answer is only counted. The runtime's thread
// constructs it (reading every option then), starts, stops, reads stats and destroys it; the
// worker thread runs run(), which alone touches device_fd and the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/device_io.hpp"
#include "drivers/driver.hpp"
#include "drivers/driver_options.hpp"

namespace velto {

class I2CDriver : public Driver {
public:
    static constexpr std::int64_t kMinReadLength = 1;
    static constexpr std::int64_t kMaxReadLength = 512;
    /// Highest 7-bit address; the kernel passes larger ones on to the adapter unchecked.
    static constexpr std::uint8_t kMaxDeviceAddress = 0x7F;

    /// Reads the options; throws the JSON library's type errors 306 and 302. `io` is the
    /// system-call boundary, the kernel's own unless a test emulates the bus.
    I2CDriver(const SourceConfig& config, DriverSink& sink,
              detail::DeviceIo& io = detail::system_device_io());
    ~I2CDriver() override;

    /// Base members plus "bus", "device_address", "reads", "i2c_errors".
    nlohmann::json stats() const override;

    const std::string& bus() const noexcept { return settings_.bus; }
    std::uint8_t device_address() const noexcept { return settings_.device_address; }
    std::uint8_t register_address() const noexcept { return settings_.register_address; }
    /// Any value is stored; the worker refuses one outside 1..512 before opening the bus.
    std::int64_t read_length() const noexcept { return settings_.read_length; }
    std::uint32_t poll_interval_us() const noexcept { return settings_.poll_interval_us; }
    const std::string& sensor_type() const noexcept { return settings_.sensor_type; }
    const ReconnectOptions& reconnect() const noexcept { return settings_.reconnect; }
    /// Written by the worker only: read it while no worker runs (before start, after stop).
    int device_fd() const noexcept { return device_fd_; }
    /// Snapshots, read from the runtime's thread while the worker counts.
    std::uint64_t reads() const noexcept { return reads_.load(); }
    std::uint64_t i2c_errors() const noexcept { return i2c_errors_.load(); }

protected:
    void run() override;

private:
    SessionEnd session(bool quiet);
    PollResult read_block(int fd);

    detail::DeviceIo& io_;
    const I2COptions settings_;
    int device_fd_ = -1;
    // Counters order nothing; sequentially consistent like the base's counters.
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> i2c_errors_{0};
};

}  // namespace velto
