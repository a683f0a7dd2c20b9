// A bounded copy of every drained record for a consumer on another thread (the recorder, which
// writes Parquet from Python). The drain thread offers each run through a TapOutput and never
// waits: what does not fit under the bound is dropped and counted. The consumer takes everything
// queued in one swap. Shared by both through a shared_ptr; a mutex guards the pending records,
// held by offer() for one run's copy and by take() for one swap, so neither waits on the other's
// copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/sensor_message.hpp"

namespace velto {

class RecordTap {
public:
    /// 131,072 records (82 MB at most, reached only when the consumer stalls): a quarter of a
    /// second at 500,000 records a second, five times what a consumer taking every 50 ms needs.
    static constexpr std::size_t kDefaultMaxPending = std::size_t{1} << 17;

    /// Throws std::invalid_argument for a bound of zero.
    explicit RecordTap(std::size_t max_pending = kDefaultMaxPending);
    RecordTap(const RecordTap&) = delete;
    RecordTap& operator=(const RecordTap&) = delete;

    /// Drain thread: queues a copy of the run, as much of it as the bound allows.
    void offer(std::span<const SensorMessage> run);
    /// Consumer: hands every queued record, oldest first, to `consume` as one span, outside the
    /// lock that offer() takes. The span is valid during the call only.
    template <typename Consume>
    void take(Consume&& consume) {
        const std::lock_guard taking(take_mutex_);
        {
            const std::lock_guard lock(mutex_);
            taking_.clear();
            taking_.swap(pending_);
        }
        consume(std::span<const SensorMessage>(taking_));
    }

    /// Snapshots.
    std::uint64_t offered() const;
    std::uint64_t queued() const;  ///< records accepted into the queue, taken or not
    std::uint64_t dropped() const;
    std::size_t pending() const;

private:
    const std::size_t max_pending_;
    mutable std::mutex mutex_;
    std::mutex take_mutex_;  // one take at a time: taking_ is used outside mutex_
    std::vector<SensorMessage> pending_;
    std::vector<SensorMessage> taking_;  // take()'s side of the swap, reused between takes
    std::uint64_t offered_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace velto
