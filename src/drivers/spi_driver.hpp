// Driver for a source whose protocol is "spi": polls one device through the Linux spidev node
// named by "bus" with one full-duplex transfer per poll and publishes the bytes clocked in. A node
// that goes away (ENODEV, ESHUTDOWN) is reported and, with "reconnect", reopened.
// The runtime's thread constructs it (reading every option then), starts, stops, reads stats and
// destroys it; the worker thread runs run(), which alone touches device_fd and the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/device_io.hpp"
#include "drivers/driver.hpp"
#include "drivers/driver_options.hpp"

namespace velto {

class SPIDriver : public Driver {
public:
    static constexpr std::int64_t kMinTransferLength = 1;
    static constexpr std::int64_t kMaxTransferLength = 512;

    /// Reads the options; throws the JSON library's type errors 306 and 302. `io` is the
    /// system-call boundary, the kernel's own unless a test emulates the device.
    SPIDriver(const SourceConfig& config, DriverSink& sink,
              detail::DeviceIo& io = detail::system_device_io());
    ~SPIDriver() override;

    /// Base members plus "bus", "speed_hz", "transfers", "spi_errors".
    nlohmann::json stats() const override;

    const std::string& bus() const noexcept { return settings_.bus; }
    std::uint8_t mode() const noexcept { return settings_.mode; }
    std::uint32_t speed_hz() const noexcept { return settings_.speed_hz; }
    std::uint8_t bits_per_word() const noexcept { return settings_.bits_per_word; }
    std::uint32_t poll_interval_us() const noexcept { return settings_.poll_interval_us; }
    const std::string& sensor_type() const noexcept { return settings_.sensor_type; }
    /// Bytes clocked out (zeros) and in per poll; checked against 1..512 when the worker starts.
    std::int64_t transfer_length() const noexcept { return settings_.transfer_length; }
    const ReconnectOptions& reconnect() const noexcept { return settings_.reconnect; }
    /// Written by the worker only: read it while no worker runs (before start, after stop).
    int device_fd() const noexcept { return device_fd_; }
    /// Snapshots, read from the runtime's thread while the worker counts.
    std::uint64_t transfers() const noexcept { return transfers_.load(); }
    std::uint64_t spi_errors() const noexcept { return spi_errors_.load(); }

protected:
    void run() override;

private:
    SessionEnd session(bool quiet);
    PollResult transfer(int fd);

    detail::DeviceIo& io_;
    const SPIOptions settings_;
    int device_fd_ = -1;
    // Counters order nothing; sequentially consistent like the base's counters.
    std::atomic<std::uint64_t> transfers_{0};
    std::atomic<std::uint64_t> spi_errors_{0};
};

}  // namespace velto
