// The system-call boundary of the SPI and I2C drivers: open, ioctl and close of a device node.
// The drivers reach the kernel only through a DeviceIo, so the exchange logic runs unchanged
// against an emulated device in the tests. system_device_io() is the one place that picks the
// real calls; it is stateless and may be used from any number of worker threads at once.
#pragma once

#include "core/unique_fd.hpp"

namespace velto::detail {

class DeviceIo : public FdCloser {
public:
    virtual ~DeviceIo() = default;

    /// Same contract as open(2): a descriptor, or -1 with errno set.
    virtual int open(const char* path, int flags) = 0;
    /// Same contract as ioctl(2): -1 with errno set on failure, otherwise the request's result.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    /// Same contract as close(2).
    int close(int fd) override = 0;
};

/// The kernel's own calls. Off Linux every call fails with ENOSYS.
DeviceIo& system_device_io() noexcept;

}  // namespace velto::detail
