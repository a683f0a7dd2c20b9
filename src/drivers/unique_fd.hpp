// Move-only owner of one file descriptor: every descriptor the drivers open lives in one of these,
// and is closed exactly once, on every way out. The descriptor is closed through the DeviceIo it
// came from, or with close(2) when it was opened directly.
#pragma once

#include <utility>

#include "drivers/device_io.hpp"

namespace velto::detail {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    /// Takes `fd` (-1 for none), to be closed through `io`, or close(2) when `io` is null.
    explicit UniqueFd(int fd, DeviceIo* io = nullptr) noexcept : fd_(fd), io_(io) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), io_(std::exchange(other.io_, nullptr)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            io_ = std::exchange(other.io_, nullptr);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }
    /// Closes the descriptor, if any. A close error leaves nothing to undo: Linux releases the
    /// descriptor either way, and retrying could close one another thread just opened.
    void reset() noexcept;

private:
    int fd_ = -1;
    DeviceIo* io_ = nullptr;
};

}  // namespace velto::detail
