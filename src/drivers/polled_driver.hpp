// Base of the drivers that poll a device node (SPI, I2C): runs one session after another through
// keep_device(), each opening the node through a DeviceIo, letting the concrete driver configure
// it, then polling it every poll interval until stop or loss. A concrete driver names its node and
// settings and does the configuring, one poll, and the log lines of a run of failed polls.
// Threads as for Driver: the worker runs run() and every virtual below but the accessors.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "drivers/device_io.hpp"
#include "drivers/driver.hpp"
#include "drivers/driver_options.hpp"
#include "drivers/open_failure.hpp"

namespace velto {

class PolledDriver : public Driver {
public:
    virtual const std::string& bus() const noexcept = 0;
    virtual std::uint32_t poll_interval_us() const noexcept = 0;
    virtual const ReconnectOptions& reconnect() const noexcept = 0;

protected:
    /// Why a freshly opened node cannot be polled.
    struct SetupFailure {
        std::string reason;    // kept as "last_error" and logged
        std::string headline;  // the log line before it, e.g. "Failed to configure SPI device x"
        SessionEnd end = SessionEnd::kRefused;
    };

    /// `noun` names the node in log lines: "SPI device", "I2C bus".
    PolledDriver(const SourceConfig& config, DriverSink& sink, detail::DeviceIo& io,
                 detail::DeviceKind kind, std::string noun);

    /// Refuses to start, with the option reader's words, when the settings are out of range;
    /// otherwise keeps the node polled.
    void run() override;

    /// Why the settings cannot be used, from the option reader; empty when they can.
    virtual const std::string& refusal() const noexcept = 0;
    /// Prepares the node just opened; false with `failure` filled when it cannot be polled.
    virtual bool set_up(int fd, SetupFailure& failure) = 0;
    /// One poll of the open node.
    virtual PollResult poll(int fd) = 0;
    /// The lines logged once per run of failed polls and when polls work again.
    virtual PollReport poll_report() = 0;

    detail::DeviceIo& io() const noexcept { return io_; }

private:
    SessionEnd session(bool quiet);

    detail::DeviceIo& io_;
    const detail::DeviceKind kind_;
    const std::string noun_;
};

}  // namespace velto
