// Driver for a source whose protocol is "spi": polls one device through the Linux spidev node
// named by "bus" with one full-duplex transfer per poll and publishes the bytes clocked in. A node
// that goes away (ENODEV, ESHUTDOWN) is reported and, with "reconnect", reopened.
// The runtime's thread constructs it (reading every option then), starts, stops, reads stats and
// destroys it; the worker thread runs the sessions, which alone touch the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/device_io.hpp"
#include "drivers/driver_options.hpp"
#include "drivers/polled_driver.hpp"

namespace velto {

class SPIDriver final : public PolledDriver {
public:
    static constexpr std::int64_t kMinTransferLength = SPIOptions::kMinTransferLength;
    static constexpr std::int64_t kMaxTransferLength = SPIOptions::kMaxTransferLength;

    /// Reads the options; throws the JSON library's type errors 306 and 302. `io` is the
    /// system-call boundary, the kernel's own unless a test emulates the device.
    SPIDriver(const SourceConfig& config, DriverSink& sink,
              detail::DeviceIo& io = detail::system_device_io());
    ~SPIDriver() override;

    /// Base members plus "bus", "speed_hz", "transfers", "spi_errors".
    nlohmann::json stats() const override;

    const std::string& bus() const noexcept override { return settings_.bus; }
    std::uint8_t mode() const noexcept { return settings_.mode; }
    std::uint32_t speed_hz() const noexcept { return settings_.speed_hz; }
    std::uint8_t bits_per_word() const noexcept { return settings_.bits_per_word; }
    std::uint32_t poll_interval_us() const noexcept override { return settings_.poll_interval_us; }
    const std::string& sensor_type() const noexcept { return settings_.sensor_type; }
    /// Bytes clocked out (zeros) and in per poll; outside 1..512 the worker refuses to start.
    std::int64_t transfer_length() const noexcept { return settings_.transfer_length; }
    const ReconnectOptions& reconnect() const noexcept override { return settings_.reconnect; }
    /// Snapshots, read from the runtime's thread while the worker counts.
    std::uint64_t transfers() const noexcept { return transfers_.load(); }
    std::uint64_t spi_errors() const noexcept { return spi_errors_.load(); }

protected:
    const std::string& refusal() const noexcept override { return settings_.refusal; }
    bool set_up(int fd, SetupFailure& failure) override;
    PollResult poll(int fd) override;
    PollReport poll_report() override;

private:
    const SPIOptions settings_;
    // Counters order nothing; sequentially consistent like the base's counters.
    std::atomic<std::uint64_t> transfers_{0};
    std::atomic<std::uint64_t> spi_errors_{0};
};

}  // namespace velto
