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
        if (path_ != path || !present_) return fail(ENOENT);
        if (open_error_ != 0) return fail(open_error_);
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
        if (!present_) return fail(gone_error_);
        if (arg == nullptr) return fail(EFAULT);
        return answer(request, arg);
    }

    /// The device goes away: descriptors still open fail every ioctl with `error` (the kernel
    /// says ENODEV or ESHUTDOWN), and the node is missing for new opens until plug().
    void unplug(int error = ENODEV) {
        std::lock_guard lock(mutex_);
        present_ = false;
        gone_error_ = error;
    }
    void plug() {
        std::lock_guard lock(mutex_);
        present_ = true;
    }
    /// Every open fails with `error` (0: opens work again), as for a node this user may not
    /// open (EACCES) or one another program holds (EBUSY).
    void refuse_open(int error) {
        std::lock_guard lock(mutex_);
        open_error_ = error;
    }
    /// Descriptors open now.
    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_fds_.size();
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
    bool present_ = true;
    int gone_error_ = ENODEV;
    int open_error_ = 0;
};

}  // namespace velto::test
