// Driver for a source whose protocol is "i2c": polls a register block of one device through the
// Linux i2c-dev node named by "bus", one combined write-then-read transaction per poll, and
// publishes the bytes read. A bus that goes away (ENODEV, ESHUTDOWN) is reported and, with
// "reconnect", reopened; a device that does not answer is only counted. The runtime's thread
// constructs it (reading every option then), starts, stops, reads stats and destroys it; the
// worker thread runs the sessions, which alone touch the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/device_io.hpp"
#include "drivers/driver_options.hpp"
#include "drivers/polled_driver.hpp"

namespace velto {

class I2CDriver final : public PolledDriver {
public:
    static constexpr std::int64_t kMinReadLength = I2COptions::kMinReadLength;
    static constexpr std::int64_t kMaxReadLength = I2COptions::kMaxReadLength;
    /// Highest 7-bit address; the kernel passes larger ones on to the adapter unchecked.
    static constexpr std::uint8_t kMaxDeviceAddress = 0x7F;

    /// Reads the options; throws the JSON library's type errors 306 and 302. `io` is the
    /// system-call boundary, the kernel's own unless a test emulates the bus.
    I2CDriver(const SourceConfig& config, DriverSink& sink,
              detail::DeviceIo& io = detail::system_device_io());
    ~I2CDriver() override;

    /// Base members plus "bus", "device_address", "reads", "i2c_errors".
    nlohmann::json stats() const override;

    const std::string& bus() const noexcept override { return settings_.bus; }
    std::uint8_t device_address() const noexcept { return settings_.device_address; }
    std::uint8_t register_address() const noexcept { return settings_.register_address; }
    /// Any value is stored; outside 1..512 the worker refuses to start, before opening the bus.
    std::int64_t read_length() const noexcept { return settings_.read_length; }
    std::uint32_t poll_interval_us() const noexcept override { return settings_.poll_interval_us; }
    const std::string& sensor_type() const noexcept { return settings_.sensor_type; }
    const ReconnectOptions& reconnect() const noexcept override { return settings_.reconnect; }
    /// Snapshots, read from the runtime's thread while the worker counts.
    std::uint64_t reads() const noexcept { return reads_.load(); }
    std::uint64_t i2c_errors() const noexcept { return i2c_errors_.load(); }

protected:
    const std::string& refusal() const noexcept override { return settings_.refusal; }
    bool set_up(int fd, SetupFailure& failure) override;
    PollResult poll(int fd) override;
    PollReport poll_report() override;

private:
    const I2COptions settings_;
    // Counters order nothing; sequentially consistent like the base's counters.
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> i2c_errors_{0};
};

}  // namespace velto
