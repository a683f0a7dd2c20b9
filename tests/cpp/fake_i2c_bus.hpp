// An i2c-dev bus node emulated at the system-call boundary: answers I2C_FUNCS and I2C_RDWR for one
// path the way the kernel's i2c-dev does, with register-file devices at chosen addresses. Every
// transaction is recorded.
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

#include "fake_device_node.hpp"

namespace velto::test {

class FakeI2cBus final : public FakeDeviceNode {
public:
    /// One segment of an I2C_RDWR transaction as the driver asked for it.
    struct Segment {
        std::uint16_t addr = 0;
        std::uint16_t flags = 0;
        std::uint16_t len = 0;
        int first_byte = -1;  // the byte written, for a write segment
    };

    explicit FakeI2cBus(std::string path, unsigned long functions = I2C_FUNC_I2C)
        : FakeDeviceNode(std::move(path), 2000), functions_(functions) {}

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

    std::vector<std::vector<Segment>> transactions() const { return locked(transactions_); }
    std::size_t transaction_count() const {
        std::lock_guard lock(mutex_);
        return transactions_.size();
    }
    std::size_t function_queries() const {
        std::lock_guard lock(mutex_);
        return function_queries_;
    }

protected:
    int answer(unsigned long request, void* arg) override {
        if (request == I2C_FUNCS) {
            ++function_queries_;
            *static_cast<unsigned long*>(arg) = functions_;
            return 0;
        }
        if (request == I2C_RDWR) return transact(*static_cast<i2c_rdwr_ioctl_data*>(arg));
        return fail(ENOTTY);
    }

private:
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

    const unsigned long functions_;
    std::set<std::uint16_t> devices_;
    bool answering_ = true;
    std::vector<std::vector<Segment>> transactions_;
    std::size_t completed_reads_ = 0;
    std::size_t function_queries_ = 0;
};

}  // namespace velto::test
