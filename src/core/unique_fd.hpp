// Move-only owner of one file descriptor: every descriptor the process opens (device nodes, the
// shared-memory region, the JSON lines output's own description) lives in one of these and is
// closed exactly once, on every way out. A descriptor opened through an FdCloser (the drivers'
// system-call boundary, emulated in tests) is closed through it, any other with close(2).
#pragma once

#include <utility>

namespace velto {

/// Whatever opened a descriptor in a way of its own and must be the one to close it.
class FdCloser {
public:
    /// Same contract as close(2).
    virtual int close(int fd) = 0;

protected:
    ~FdCloser() = default;
};

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    /// Takes `fd` (-1 for none), to be closed through `closer`, or close(2) when it is null.
    explicit UniqueFd(int fd, FdCloser* closer = nullptr) noexcept : fd_(fd), closer_(closer) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), closer_(std::exchange(other.closer_, nullptr)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            closer_ = std::exchange(other.closer_, nullptr);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }
    /// Closes the descriptor held, if any, then holds `fd` (closed with close(2)). A close error
    /// leaves nothing to undo: Linux releases the descriptor either way, and retrying could close
    /// one another thread just opened.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
    FdCloser* closer_ = nullptr;
};

}  // namespace velto
