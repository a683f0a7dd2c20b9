// The open device node of an SPI or I2C session, opened and closed through a DeviceIo and owned
// by a UniqueFd. Lives on a driver's worker thread for the span of one session, so the node is
// closed on every way out of it.
#pragma once

#include <cerrno>
#include <string>

#include "core/unique_fd.hpp"
#include "drivers/device_io.hpp"

namespace velto::detail {

class DeviceHandle {
public:
    /// Opens `path`; on failure is_open() is false and error() tells why.
    DeviceHandle(DeviceIo& io, const std::string& path, int flags)
        : fd_(io.open(path.c_str(), flags), &io), error_(errno) {}
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    bool is_open() const noexcept { return fd_.is_open(); }
    int get() const noexcept { return fd_.get(); }
    /// The errno of a failed open.
    int error() const noexcept { return error_; }

private:
    UniqueFd fd_;
    const int error_;
};

/// The errors of a node whose device has gone: unbound or unplugged (ENODEV), its controller or
/// adapter shut down (ESHUTDOWN). Anything else (a device that does not answer, ENXIO or
/// EREMOTEIO, included) fails one poll only, and the next may work.
inline bool node_gone(int error) noexcept { return error == ENODEV || error == ESHUTDOWN; }

}  // namespace velto::detail
