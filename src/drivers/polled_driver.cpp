/*
 * Keeps a polled device node open and polled on the worker thread. run() refuses to start when the
 * settings were refused; otherwise it hands keep_device a session callback. Each session opens the
 * node close-on-exec through the DeviceIo, lets the concrete driver set it up, then polls every
 * poll interval until stop or loss. Failures are noted before logging, and quiet retries skip the
 * log lines. Off Linux, run() only logs an error.
 */
#include "drivers/polled_driver.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <fcntl.h>

#include "drivers/device_handle.hpp"
#endif

namespace velto {

PolledDriver::PolledDriver(const SourceConfig& config, DriverSink& sink, detail::DeviceIo& io,
                           detail::DeviceKind kind, std::string noun)
    : Driver(config, sink), io_(io), kind_(kind), noun_(std::move(noun)) {}

void PolledDriver::run() {
#ifndef __linux__
    spdlog::error("{} driver is only supported on Linux", protocol() == "spi" ? "SPI" : "I2C");
#else
    // Checked before any open, so out-of-range settings never touch the node.
    if (!refusal().empty()) {
        spdlog::error("{} {}: {}", noun_, bus(), refusal());
        return;
    }
    keep_device(reconnect(), noun_ + " " + bus(), [this](bool quiet) { return session(quiet); });
#endif
}

#ifdef __linux__
Driver::SessionEnd PolledDriver::session(bool quiet) {
    // Close-on-exec: a process spawned from the host interpreter must not inherit the node.
    const detail::DeviceHandle device(io_, bus(), O_RDWR | O_CLOEXEC);
    if (!device.is_open()) {
        // Noted before the quiet check, so last_error keeps the reason even on silent retries.
        note_failure(describe_failure(kind_, bus(), device.error()));
        if (!quiet) {
            spdlog::error("Failed to open {} {}", noun_, bus());
            spdlog::error("{}", last_error());
        }
        return SessionEnd::kFailed;
    }
    const int fd = device.get();
    SetupFailure failure;
    if (!set_up(fd, failure)) {
        note_failure(std::move(failure.reason));
        if (!quiet) {
            spdlog::error("{}", failure.headline);
            spdlog::error("{}", last_error());
        }
        // The concrete driver picks this end; SetupFailure defaults to kRefused.
        return failure.end;
    }
    // Reached only once both the open and set_up have succeeded.
    device_opened();
    return poll_until_lost(std::chrono::microseconds(poll_interval_us()),
                           [this, fd] { return poll(fd); }, poll_report());
}
#else
Driver::SessionEnd PolledDriver::session(bool) { return SessionEnd::kRefused; }
#endif

}  // namespace velto
