// An spidev node emulated at the system-call boundary: answers the spidev ioctls for one path the
// way the kernel's spidev does, records every request, and can be told to refuse a setting, to
// keep its old value on a write, or to fail transfers.
#pragma once

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_device_node.hpp"

namespace velto::test {

class FakeSpidev final : public FakeDeviceNode {
public:
    /// What the driver asked of one SPI_IOC_MESSAGE(1).
    struct Transfer {
        std::uint32_t len = 0;
        std::uint32_t speed_hz = 0;
        std::uint8_t bits_per_word = 0;
        bool sent_zeros = false;
        bool other_fields_zero = false;
        bool answered = false;
    };
    enum class Failure { kNone, kIoError, kShortTransfer };

    explicit FakeSpidev(std::string path) : FakeDeviceNode(std::move(path), 1000) {}

    /// Byte `i` of the device's `n`-th answered transfer: differs between transfers and positions.
    static std::uint8_t reply_byte(std::size_t n, std::size_t i) {
        return static_cast<std::uint8_t>(n * 7 + i * 13 + 1);
    }

    /// The write ioctl `request` answers EINVAL, as spidev does for a mode or speed it cannot use.
    void refuse(unsigned long request) {
        std::lock_guard lock(mutex_);
        refused_.insert(request);
    }
    /// The write ioctl `request` succeeds but the device keeps its old value.
    void ignore(unsigned long request) {
        std::lock_guard lock(mutex_);
        ignored_.insert(request);
    }
    void set_failure(Failure failure) {
        std::lock_guard lock(mutex_);
        failure_ = failure;
    }

    /// Each accepted setting write, as (request, value), in order.
    std::vector<std::pair<unsigned long, std::uint32_t>> setting_writes() const {
        return locked(setting_writes_);
    }
    std::vector<Transfer> transfers() const { return locked(transfers_); }
    std::size_t transfer_count() const {
        std::lock_guard lock(mutex_);
        return transfers_.size();
    }
    std::size_t answered_count() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

protected:
    int answer(unsigned long request, void* arg) override {
        if (request == SPI_IOC_WR_MODE) {
            return write_setting(request, *static_cast<std::uint8_t*>(arg), mode_);
        }
        if (request == SPI_IOC_WR_BITS_PER_WORD) {
            return write_setting(request, *static_cast<std::uint8_t*>(arg), bits_per_word_);
        }
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            return write_setting(request, *static_cast<std::uint32_t*>(arg), speed_hz_);
        }
        if (request == SPI_IOC_RD_MODE) return read_setting(mode_, arg);
        if (request == SPI_IOC_RD_BITS_PER_WORD) return read_setting(bits_per_word_, arg);
        if (request == SPI_IOC_RD_MAX_SPEED_HZ) return read_setting(speed_hz_, arg);
        if (request == SPI_IOC_MESSAGE(1)) return transfer(*static_cast<spi_ioc_transfer*>(arg));
        return fail(ENOTTY);
    }

private:
    template <typename T>
    int write_setting(unsigned long request, T value, T& setting) {
        if (refused_.count(request) != 0) return fail(EINVAL);
        setting_writes_.emplace_back(request, value);
        if (ignored_.count(request) == 0) setting = value;
        return 0;
    }
    template <typename T>
    static int read_setting(T setting, void* arg) {
        std::memcpy(arg, &setting, sizeof setting);
        return 0;
    }
    int transfer(const spi_ioc_transfer& request) {
        Transfer seen;
        seen.len = request.len;
        seen.speed_hz = request.speed_hz;
        seen.bits_per_word = request.bits_per_word;
        const auto* tx = reinterpret_cast<const std::uint8_t*>(request.tx_buf);
        auto* rx = reinterpret_cast<std::uint8_t*>(request.rx_buf);
        seen.sent_zeros = tx != nullptr;
        for (std::uint32_t i = 0; tx != nullptr && i < request.len; ++i) {
            seen.sent_zeros = seen.sent_zeros && tx[i] == 0;
        }
        seen.other_fields_zero = request.delay_usecs == 0 && request.cs_change == 0 &&
                                 request.tx_nbits == 0 && request.rx_nbits == 0 &&
                                 request.word_delay_usecs == 0 && request.pad == 0;
        if (failure_ == Failure::kIoError || rx == nullptr || request.len == 0) {
            transfers_.push_back(seen);
            return fail(rx == nullptr || request.len == 0 ? EINVAL : EIO);
        }
        for (std::uint32_t i = 0; i < request.len; ++i) rx[i] = reply_byte(answered_, i);
        if (failure_ == Failure::kShortTransfer) {
            transfers_.push_back(seen);
            return static_cast<int>(request.len) - 1;
        }
        seen.answered = true;
        transfers_.push_back(seen);
        ++answered_;
        return static_cast<int>(request.len);
    }

    std::set<unsigned long> refused_;
    std::set<unsigned long> ignored_;
    std::vector<std::pair<unsigned long, std::uint32_t>> setting_writes_;
    std::vector<Transfer> transfers_;
    std::size_t answered_ = 0;
    Failure failure_ = Failure::kNone;
    // The node's state before the driver writes anything.
    std::uint8_t mode_ = 0;
    std::uint8_t bits_per_word_ = 8;
    std::uint32_t speed_hz_ = 500000;
};

}  // namespace velto::test
