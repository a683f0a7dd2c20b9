#include "drivers/i2c_driver.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "drivers/device_handle.hpp"
#include "drivers/open_failure.hpp"
#endif

namespace velto {

I2CDriver::I2CDriver(const SourceConfig& config, DriverSink& sink, detail::DeviceIo& io)
    : PolledDriver(config, sink, io, detail::DeviceKind::kI2C, "I2C bus"),
      settings_(read_i2c_options(options())) {}

I2CDriver::~I2CDriver() {
    // The worker reads this object's members: end it before any of them goes.
    stop();
}

nlohmann::json I2CDriver::stats() const {
    nlohmann::json out = Driver::stats();
    out["bus"] = settings_.bus;
    out["device_address"] = settings_.device_address;
    out["reads"] = reads_.load();
    out["i2c_errors"] = i2c_errors_.load();
    return out;
}

#ifdef __linux__
bool I2CDriver::set_up(int fd, SetupFailure& failure) {
    // SMBus-only adapters refuse I2C_RDWR on every poll; say so once and end instead.
    unsigned long functions = 0;
    const int queried = io().ioctl(fd, I2C_FUNCS, &functions);
    const int error = errno;
    if (queried >= 0 && (functions & I2C_FUNC_I2C) != 0) return true;
    failure.reason = queried < 0 ? describe_failure(detail::DeviceKind::kI2C, settings_.bus, error)
                                 : settings_.bus +
                                       ": the adapter offers SMBus transfers only, not combined "
                                       "I2C transfers";
    failure.headline = "I2C bus " + settings_.bus + " does not support combined I2C transfers";
    // A vanished adapter may come back; one without the capability never gains it.
    failure.end =
        queried < 0 && detail::node_gone(error) ? SessionEnd::kFailed : SessionEnd::kRefused;
    return false;
}

Driver::PollReport I2CDriver::poll_report() {
    return {[this](const std::string& failure) {
                spdlog::warn("I2C bus {}: read of device {} failed: {}", settings_.bus,
                             settings_.device_address, failure);
            },
            [this] {
                spdlog::info("I2C bus {}: device {} answers again", settings_.bus,
                             settings_.device_address);
            }};
}

Driver::PollResult I2CDriver::poll(int fd) {
    // Every sensor_type is read as "generic" for now: publish the register block as read.
    std::array<std::uint8_t, kMaxReadLength> received{};
    const auto length = static_cast<__u16>(settings_.read_length);
    if (settings_.device_address > kMaxDeviceAddress) {
        ++i2c_errors_;
        return {PollResult::Outcome::kFailed, "device address " +
                                                  std::to_string(settings_.device_address) +
                                                  " is above 0x7F"};
    }
    // Write the register number, then read from it after a repeated start: one transaction, so
    // no other master can move the device's register pointer between.
    std::uint8_t register_number = settings_.register_address;
    std::array<i2c_msg, 2> messages{};
    messages[0].addr = settings_.device_address;
    messages[0].flags = 0;
    messages[0].len = 1;
    messages[0].buf = &register_number;
    messages[1].addr = settings_.device_address;
    messages[1].flags = I2C_M_RD;
    messages[1].len = length;
    messages[1].buf = received.data();
    i2c_rdwr_ioctl_data transaction{};
    transaction.msgs = messages.data();
    transaction.nmsgs = static_cast<__u32>(messages.size());
    const int result = io().ioctl(fd, I2C_RDWR, &transaction);
    const int error = errno;
    // i2c-dev answers with the number of messages completed.
    if (result == static_cast<int>(messages.size())) {
        ++reads_;
        publish(received.data(), length);
        return {};
    }
    ++i2c_errors_;
    if (result < 0 && detail::node_gone(error)) {
        return {PollResult::Outcome::kLost, detail::error_text(error)};
    }
    return {PollResult::Outcome::kFailed,
            result < 0 ? detail::error_text(error)
                       : "only " + std::to_string(result) + " of 2 messages completed"};
}
#else
bool I2CDriver::set_up(int, SetupFailure&) { return false; }
Driver::PollReport I2CDriver::poll_report() { return {}; }
Driver::PollResult I2CDriver::poll(int) { return {}; }
#endif

}  // namespace velto
