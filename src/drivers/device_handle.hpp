// RAII owner of one open device node, opened and closed through a DeviceIo. Lives on a driver's
// worker thread for the span of run(). It mirrors its descriptor into the driver's device_fd
// field, so that field is -1 whenever no node is open, on every way out of run().
#pragma once

#include <string>

#include "drivers/device_io.hpp"

namespace velto::detail {

class DeviceHandle {
public:
    /// Opens `path`; on failure is_open() is false and errno tells why.
    DeviceHandle(DeviceIo& io, const std::string& path, int flags, int& fd_mirror)
        : io_(io), fd_mirror_(fd_mirror), fd_(io.open(path.c_str(), flags)) {
        fd_mirror_ = fd_;
    }
    ~DeviceHandle() {
        // A close error leaves nothing to undo: the descriptor is released either way on Linux.
        if (fd_ >= 0) io_.close(fd_);
        fd_mirror_ = -1;
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    bool is_open() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }

private:
    DeviceIo& io_;
    int& fd_mirror_;
    const int fd_;
};

}  // namespace velto::detail
