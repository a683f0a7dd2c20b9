// An i2c-dev bus node emulated at the system-call boundary: answers open/ioctl/close for one path
// the way the kernel's i2c-dev does for I2C_FUNCS and I2C_RDWR, with register-file devices at
// chosen addresses. Every transaction is recorded. The driver's worker thread calls it while the
// test thread configures and inspects it, so every member is guarded by one mutex.
#pragma once

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drivers/device_io.hpp"

namespace velto::test {

class FakeI2cBus final : public detail::DeviceIo {
public:
    /// One segment of an I2C_RDWR transaction as the driver asked for it.
    struct Segment {
        std::uint16_t addr = 0;
        std::uint16_t flags = 0;
        std::uint16_t len = 0;
        int first_byte = -1;  // the byte written, for a write segment
    };

    explicit FakeI2cBus(std::string path, unsigned long functions = I2C_FUNC_I2C)
        : path_(std::move(path)), functions_(functions) {}

    /// Register `reg` of a device as seen by the bus's `n`-th completed read.
    static std::uint8_t register_value(std::size_t n, std::size_t reg) {
        return static_cast<std::uint8_t>(n * 3 + reg * 5 + 2);
    }

    /// A device with 256 registers answers at `address` from now on.
    void attach(std::uint16_t address) {
        std::lock_guard lock(mutex_);
        devices_.insert(address);
    }
    /// While false, no device acknowledges its address (a device that dropped off the bus).
    void set_answering(bool answering) {
        std::lock_guard lock(mutex_);
        answering_ = answering;
    }

    int open(const char* path, int flags) override {
        std::lock_guard lock(mutex_);
        if (path_ != path) return fail(ENOENT);
        open_flags_.push_back(flags);
        const int fd = 2000 + static_cast<int>(open_flags_.size());
        open_fds_.insert(fd);
        return fd;
    }

    int close(int fd) override {
        std::lock_guard lock(mutex_);
        if (open_fds_.erase(fd) == 0) return fail(EBADF);
        closed_fds_.push_back(fd);
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard lock(mutex_);
        if (open_fds_.count(fd) == 0) return fail(EBADF);
        if (arg == nullptr) return fail(EFAULT);
        if (request == I2C_FUNCS) {
            ++function_queries_;
            *static_cast<unsigned long*>(arg) = functions_;
            return 0;
        }
        if (request == I2C_RDWR) return transact(*static_cast<i2c_rdwr_ioctl_data*>(arg));
        return fail(ENOTTY);
    }

    std::vector<int> open_flags() const { return locked(open_flags_); }
    std::vector<int> closed_fds() const { return locked(closed_fds_); }
    std::vector<std::vector<Segment>> transactions() const { return locked(transactions_); }
    std::size_t transaction_count() const {
        std::lock_guard lock(mutex_);
        return transactions_.size();
    }
    std::size_t function_queries() const {
        std::lock_guard lock(mutex_);
        return function_queries_;
    }

private:
    template <typename T>
    T locked(const T& member) const {
        std::lock_guard lock(mutex_);
        return member;
    }
    static int fail(int error) {
        errno = error;
        return -1;
    }
    int transact(const i2c_rdwr_ioctl_data& data) {
        if (data.msgs == nullptr || data.nmsgs == 0 || data.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
            return fail(EINVAL);
        }
        std::vector<Segment> seen;
        for (__u32 i = 0; i < data.nmsgs; ++i) {
            const i2c_msg& msg = data.msgs[i];
            Segment segment{msg.addr, msg.flags, msg.len, -1};
            if ((msg.flags & I2C_M_RD) == 0 && msg.len > 0 && msg.buf != nullptr) {
                segment.first_byte = msg.buf[0];
            }
            seen.push_back(segment);
        }
        transactions_.push_back(seen);
        // Each segment starts (or repeats) a START and addresses its device, which must ACK.
        std::uint8_t pointer = 0;
        for (__u32 i = 0; i < data.nmsgs; ++i) {
            const i2c_msg& msg = data.msgs[i];
            if (!answering_ || devices_.count(msg.addr) == 0) return fail(ENXIO);
            if (msg.buf == nullptr) return fail(EFAULT);
            if ((msg.flags & I2C_M_RD) == 0) {
                if (msg.len > 0) pointer = msg.buf[0];
            } else {
                for (__u16 k = 0; k < msg.len; ++k) {
                    msg.buf[k] = register_value(completed_reads_, pointer);
                    pointer = static_cast<std::uint8_t>(pointer + 1);  // auto-increment, wraps
                }
            }
        }
        ++completed_reads_;
        return static_cast<int>(data.nmsgs);
    }

    const std::string path_;
    const unsigned long functions_;
    mutable std::mutex mutex_;
    std::set<int> open_fds_;
    std::vector<int> open_flags_;
    std::vector<int> closed_fds_;
    std::set<std::uint16_t> devices_;
    bool answering_ = true;
    std::vector<std::vector<Segment>> transactions_;
    std::size_t completed_reads_ = 0;
    std::size_t function_queries_ = 0;
};

}  // namespace velto::test
