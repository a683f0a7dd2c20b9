#include "drivers/spi_driver.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/spi/spidev.h>

#include "drivers/device_handle.hpp"
#include "drivers/poll_pause.hpp"
#endif

#include "drivers/option_reader.hpp"

namespace velto {

#ifdef __linux__
namespace {

// Writes one spidev setting and reads it back: a controller that takes the write but keeps another
// value would otherwise leave every later transfer running at settings nobody asked for.
template <typename T>
bool apply_setting(detail::DeviceIo& io, int fd, unsigned long write_request,
                   unsigned long read_request, T wanted) {
    T value = wanted;
    if (io.ioctl(fd, write_request, &value) < 0) return false;
    T actual{};
    if (io.ioctl(fd, read_request, &actual) < 0) return false;
    return actual == wanted;
}

}  // namespace
#endif

SPIDriver::SPIDriver(const SourceConfig& config, SensorBuffer* buffer, detail::DeviceIo& io)
    : Driver(config, buffer), io_(io) {
    const nlohmann::json& opts = options();
    bus_ = opts.value("bus", std::string("/dev/spidev0.0"));
    // Numbers are read as 32-bit signed values and kept in the field's width: 259 gives mode 3.
    mode_ = static_cast<std::uint8_t>(detail::read_int32_option(opts, "mode", 0));
    speed_hz_ = static_cast<std::uint32_t>(detail::read_int32_option(opts, "speed_hz", 1000000));
    bits_per_word_ = static_cast<std::uint8_t>(detail::read_int32_option(opts, "bits_per_word", 8));
    poll_interval_us_ =
        static_cast<std::uint32_t>(detail::read_int32_option(opts, "poll_interval_us", 1000));
    sensor_type_ = opts.value("sensor_type", std::string("generic"));
    // 64 bits, so that a length far outside 1..512 is refused rather than wrapped into range.
    transfer_length_ = detail::read_int64_option(opts, "transfer_length", 4);
}

SPIDriver::~SPIDriver() {
    // The worker reads this object's members: end it before any of them goes.
    stop();
}

nlohmann::json SPIDriver::stats() const {
    nlohmann::json out = Driver::stats();
    out["bus"] = bus_;
    out["speed_hz"] = speed_hz_;
    out["transfers"] = transfers_.load();
    out["spi_errors"] = spi_errors_.load();
    return out;
}

void SPIDriver::run() {
#ifndef __linux__
    spdlog::error("SPI driver is only supported on Linux");
#else
    if (transfer_length_ < kMinTransferLength || transfer_length_ > kMaxTransferLength) {
        spdlog::error("SPI device {}: transfer_length {} is outside {}..{}", bus_,
                      transfer_length_, kMinTransferLength, kMaxTransferLength);
        return;
    }
    // Close-on-exec: a process spawned from the host interpreter must not inherit the node.
    const detail::DeviceHandle device(io_, bus_, O_RDWR | O_CLOEXEC, device_fd_);
    if (!device.is_open()) {
        spdlog::error("Failed to open SPI device {}", bus_);
        return;
    }
    const int fd = device.get();
    if (!apply_setting<std::uint8_t>(io_, fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, mode_) ||
        !apply_setting<std::uint8_t>(io_, fd, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD,
                                     bits_per_word_) ||
        !apply_setting<std::uint32_t>(io_, fd, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ,
                                      speed_hz_)) {
        spdlog::error("Failed to configure SPI device {}", bus_);
        return;
    }
    poll_device(fd);
#endif
}

#ifdef __linux__
void SPIDriver::poll_device(int fd) {
    // Every sensor_type is read as "generic" for now: clock out zeros, publish what comes back.
    const std::array<std::uint8_t, kMaxTransferLength> zeros{};
    std::array<std::uint8_t, kMaxTransferLength> received{};
    const auto length = static_cast<std::uint32_t>(transfer_length_);
    bool failing = false;
    while (!stop_requested()) {
        spi_ioc_transfer transfer{};
        transfer.tx_buf = reinterpret_cast<std::uintptr_t>(zeros.data());
        transfer.rx_buf = reinterpret_cast<std::uintptr_t>(received.data());
        transfer.len = length;
        transfer.speed_hz = speed_hz_;
        transfer.bits_per_word = bits_per_word_;
        const int result = io_.ioctl(fd, SPI_IOC_MESSAGE(1), &transfer);
        const int error = errno;
        // spidev answers with the number of bytes moved; fewer than asked is a failed poll too.
        if (result == static_cast<int>(length)) {
            ++transfers_;
            if (failing) spdlog::info("SPI device {}: transfers complete again", bus_);
            failing = false;
            publish(received.data(), length);
        } else {
            ++spi_errors_;
            // One line per run of failures: a dead device polled every millisecond must not
            // flood the console; the counter carries the rest.
            if (!failing) {
                spdlog::warn("SPI device {}: transfer failed: {}", bus_,
                             result < 0 ? std::system_category().message(error)
                                        : "short transfer of " + std::to_string(result) + " bytes");
            }
            failing = true;
        }
        detail::pause_unless_stopped(std::chrono::microseconds(poll_interval_us_),
                                     [this] { return stop_requested(); });
    }
}
#else
void SPIDriver::poll_device(int) {}
#endif

}  // namespace velto
