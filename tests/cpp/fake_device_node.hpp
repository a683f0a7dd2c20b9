// The part the emulated device nodes share: one path, descriptors handed out by open and taken
// back by close, and one mutex over the node's whole state, because the driver's worker thread
// calls in while the test thread configures and inspects. Subclasses answer the ioctl requests.
#pragma once

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drivers/device_io.hpp"

namespace velto::test {

class FakeDeviceNode : public detail::DeviceIo {
public:
    /// Descriptors count up from `first_fd` + 1; they are never real ones.
    FakeDeviceNode(std::string path, int first_fd) : path_(std::move(path)), first_fd_(first_fd) {}

    int open(const char* path, int flags) final {
        std::lock_guard lock(mutex_);
        if (path_ != path) return fail(ENOENT);
        open_flags_.push_back(flags);
        const int fd = first_fd_ + static_cast<int>(open_flags_.size());
        open_fds_.insert(fd);
        return fd;
    }

    int close(int fd) final {
        std::lock_guard lock(mutex_);
        if (open_fds_.erase(fd) == 0) return fail(EBADF);
        closed_fds_.push_back(fd);
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) final {
        std::lock_guard lock(mutex_);
        if (open_fds_.count(fd) == 0) return fail(EBADF);
        if (arg == nullptr) return fail(EFAULT);
        return answer(request, arg);
    }

    /// The flags of every open, in order.
    std::vector<int> open_flags() const { return locked(open_flags_); }
    std::vector<int> closed_fds() const { return locked(closed_fds_); }

protected:
    /// Called with the mutex held, for an open descriptor and a non-null argument.
    virtual int answer(unsigned long request, void* arg) = 0;

    static int fail(int error) {
        errno = error;
        return -1;
    }
    template <typename T>
    T locked(const T& member) const {
        std::lock_guard lock(mutex_);
        return member;
    }

    mutable std::mutex mutex_;

private:
    const std::string path_;
    const int first_fd_;
    std::set<int> open_fds_;
    std::vector<int> open_flags_;
    std::vector<int> closed_fds_;
};

}  // namespace velto::test
