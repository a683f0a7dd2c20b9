#include "drivers/i2c_driver.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "drivers/device_handle.hpp"
#include "drivers/poll_pause.hpp"
#endif

#include "drivers/option_reader.hpp"

namespace velto {

I2CDriver::I2CDriver(const SourceConfig& config, SensorBuffer* buffer, detail::DeviceIo& io)
    : Driver(config, buffer), io_(io) {
    const nlohmann::json& opts = options();
    bus_ = opts.value("bus", std::string("/dev/i2c-1"));
    // Numbers are read as 32-bit signed values and kept in the field's width: 300 gives 44.
    device_address_ =
        static_cast<std::uint8_t>(detail::read_int32_option(opts, "device_address", 0x68));
    register_address_ =
        static_cast<std::uint8_t>(detail::read_int32_option(opts, "register_address", 0));
    read_length_ = detail::read_int32_option(opts, "read_length", 6);
    poll_interval_us_ =
        static_cast<std::uint32_t>(detail::read_int32_option(opts, "poll_interval_us", 10000));
    sensor_type_ = opts.value("sensor_type", std::string("generic"));
}

I2CDriver::~I2CDriver() {
    // The worker reads this object's members: end it before any of them goes.
    stop();
}

nlohmann::json I2CDriver::stats() const {
    nlohmann::json out = Driver::stats();
    out["bus"] = bus_;
    out["device_address"] = device_address_;
    out["reads"] = reads_.load();
    out["i2c_errors"] = i2c_errors_.load();
    return out;
}

void I2CDriver::run() {
#ifndef __linux__
    spdlog::error("I2C driver is only supported on Linux");
#else
    if (read_length_ < kMinReadLength || read_length_ > kMaxReadLength) {
        spdlog::error("I2C bus {}: read_length {} is outside {}..{}", bus_, read_length_,
                      kMinReadLength, kMaxReadLength);
        return;
    }
    // Close-on-exec: a process spawned from the host interpreter must not inherit the node.
    const detail::DeviceHandle device(io_, bus_, O_RDWR | O_CLOEXEC, device_fd_);
    if (!device.is_open()) {
        spdlog::error("Failed to open I2C bus {}", bus_);
        return;
    }
    // SMBus-only adapters refuse I2C_RDWR on every poll; say so once and end instead.
    unsigned long functions = 0;
    if (io_.ioctl(device.get(), I2C_FUNCS, &functions) < 0 || (functions & I2C_FUNC_I2C) == 0) {
        spdlog::error("I2C bus {} does not support combined I2C transfers", bus_);
        return;
    }
    poll_device(device.get());
#endif
}

#ifdef __linux__
void I2CDriver::poll_device(int fd) {
    // Every sensor_type is read as "generic" for now: publish the register block as read.
    std::array<std::uint8_t, kMaxReadLength> received{};
    const auto length = static_cast<__u16>(read_length_);
    bool failing = false;
    while (!stop_requested()) {
        std::string failure;
        if (device_address_ > kMaxDeviceAddress) {
            failure = "device address " + std::to_string(device_address_) + " is above 0x7F";
        } else {
            // Write the register number, then read from it after a repeated start: one
            // transaction, so no other master can move the device's register pointer between.
            std::uint8_t register_number = register_address_;
            std::array<i2c_msg, 2> messages{};
            messages[0].addr = device_address_;
            messages[0].flags = 0;
            messages[0].len = 1;
            messages[0].buf = &register_number;
            messages[1].addr = device_address_;
            messages[1].flags = I2C_M_RD;
            messages[1].len = length;
            messages[1].buf = received.data();
            i2c_rdwr_ioctl_data transaction{};
            transaction.msgs = messages.data();
            transaction.nmsgs = static_cast<__u32>(messages.size());
            const int result = io_.ioctl(fd, I2C_RDWR, &transaction);
            const int error = errno;
            // i2c-dev answers with the number of messages completed.
            if (result < 0) {
                failure = std::system_category().message(error);
            } else if (result != static_cast<int>(messages.size())) {
                failure = "only " + std::to_string(result) + " of 2 messages completed";
            }
        }
        if (failure.empty()) {
            ++reads_;
            if (failing) spdlog::info("I2C bus {}: device {} answers again", bus_, device_address_);
            failing = false;
            publish(received.data(), length);
        } else {
            ++i2c_errors_;
            // One line per run of failures: a device that stopped answering is polled on, and
            // the counter carries the rest.
            if (!failing) {
                spdlog::warn("I2C bus {}: read of device {} failed: {}", bus_, device_address_,
                             failure);
            }
            failing = true;
        }
        detail::pause_unless_stopped(std::chrono::microseconds(poll_interval_us_),
                                     [this] { return stop_requested(); });
    }
}
#else
void I2CDriver::poll_device(int) {}
#endif

}  // namespace velto
