#include "output/record_tap.hpp"

#include <algorithm>
#include <stdexcept>

namespace velto {

RecordTap::RecordTap(std::size_t max_pending)
    : max_pending_(max_pending > 0 ? max_pending
                                   : throw std::invalid_argument("max_pending must be positive")) {}

void RecordTap::offer(std::span<const SensorMessage> run) {
    const std::lock_guard lock(mutex_);
    offered_ += run.size();
    const std::size_t room = max_pending_ - std::min(max_pending_, pending_.size());
    const std::size_t kept = std::min(room, run.size());
    // The oldest records of the run are kept: the consumer sees a gap, not a reordering.
    pending_.insert(pending_.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(kept));
    queued_ += kept;
    dropped_ += run.size() - kept;
}

std::uint64_t RecordTap::offered() const {
    const std::lock_guard lock(mutex_);
    return offered_;
}

std::uint64_t RecordTap::queued() const {
    const std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t RecordTap::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t RecordTap::pending() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace velto
