#include "drivers/spi_driver.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <linux/spi/spidev.h>

#include "drivers/device_handle.hpp"
#include "drivers/open_failure.hpp"
#endif

namespace velto {

#ifdef __linux__
namespace {

// Writes one spidev setting and reads it back: a controller that takes the write but keeps another
// value would otherwise leave every later transfer running at settings nobody asked for.
// 0 when the device holds `wanted`, else the errno of the failed call, or -1 for another value.
template <typename T>
int apply_setting(detail::DeviceIo& io, int fd, unsigned long write_request,
                  unsigned long read_request, T wanted) {
    T value = wanted;
    if (io.ioctl(fd, write_request, &value) < 0) return errno;
    T actual{};
    if (io.ioctl(fd, read_request, &actual) < 0) return errno;
    return actual == wanted ? 0 : -1;
}

}  // namespace
#endif

SPIDriver::SPIDriver(const SourceConfig& config, DriverSink& sink, detail::DeviceIo& io)
    : PolledDriver(config, sink, io, detail::DeviceKind::kSPI, "SPI device"),
      settings_(read_spi_options(options())) {}

SPIDriver::~SPIDriver() {
    // The worker reads this object's members: end it before any of them goes.
    stop();
}

nlohmann::json SPIDriver::stats() const {
    nlohmann::json out = Driver::stats();
    out["bus"] = settings_.bus;
    out["speed_hz"] = settings_.speed_hz;
    out["transfers"] = transfers_.load();
    out["spi_errors"] = spi_errors_.load();
    return out;
}

#ifdef __linux__
bool SPIDriver::set_up(int fd, SetupFailure& failure) {
    int error = apply_setting<std::uint8_t>(io(), fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE,
                                            settings_.mode);
    if (error == 0) {
        error = apply_setting<std::uint8_t>(io(), fd, SPI_IOC_WR_BITS_PER_WORD,
                                            SPI_IOC_RD_BITS_PER_WORD, settings_.bits_per_word);
    }
    if (error == 0) {
        error = apply_setting<std::uint32_t>(io(), fd, SPI_IOC_WR_MAX_SPEED_HZ,
                                             SPI_IOC_RD_MAX_SPEED_HZ, settings_.speed_hz);
    }
    if (error == 0) return true;
    failure.reason = error < 0 ? settings_.bus +
                                     ": the device kept another value than the mode, word "
                                     "size or speed set"
                               : describe_failure(detail::DeviceKind::kSPI, settings_.bus, error);
    failure.headline = "Failed to configure SPI device " + settings_.bus;
    // A setting the controller refuses stays refused; a vanished node may come back.
    failure.end = detail::node_gone(error) ? SessionEnd::kFailed : SessionEnd::kRefused;
    return false;
}

Driver::PollReport SPIDriver::poll_report() {
    return {[this](const std::string& failure) {
                spdlog::warn("SPI device {}: transfer failed: {}", settings_.bus, failure);
            },
            [this] { spdlog::info("SPI device {}: transfers complete again", settings_.bus); }};
}

Driver::PollResult SPIDriver::poll(int fd) {
    // Every sensor_type is read as "generic" for now: clock out zeros, publish what comes back.
    static constexpr std::array<std::uint8_t, kMaxTransferLength> kZeros{};
    std::array<std::uint8_t, kMaxTransferLength> received{};
    const auto length = static_cast<std::uint32_t>(settings_.transfer_length);
    spi_ioc_transfer request{};
    request.tx_buf = reinterpret_cast<std::uintptr_t>(kZeros.data());
    request.rx_buf = reinterpret_cast<std::uintptr_t>(received.data());
    request.len = length;
    request.speed_hz = settings_.speed_hz;
    request.bits_per_word = settings_.bits_per_word;
    const int result = io().ioctl(fd, SPI_IOC_MESSAGE(1), &request);
    const int error = errno;
    // spidev answers with the number of bytes moved; fewer than asked is a failed poll too.
    if (result == static_cast<int>(length)) {
        ++transfers_;
        publish(received.data(), length);
        return {};
    }
    ++spi_errors_;
    if (result < 0 && detail::node_gone(error)) {
        return {PollResult::Outcome::kLost, detail::error_text(error)};
    }
    return {PollResult::Outcome::kFailed,
            result < 0 ? detail::error_text(error)
                       : "short transfer of " + std::to_string(result) + " bytes"};
}
#else
bool SPIDriver::set_up(int, SetupFailure&) { return false; }
Driver::PollReport SPIDriver::poll_report() { return {}; }
Driver::PollResult SPIDriver::poll(int) { return {}; }
#endif

}  // namespace velto
