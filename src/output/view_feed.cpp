/*
 * Per source, keeps at most one record per message-time slot and appends its preformatted line to
 * one shared string that take() swaps out whole. One mutex guards every method.
 */
#include "output/view_feed.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>


namespace velto {

// A non-finite or non-positive rate, or a zero bound, throws before the object exists.
ViewFeed::ViewFeed(double max_points_per_s, std::size_t max_pending)
    : points_per_s_(std::isfinite(max_points_per_s) && max_points_per_s > 0
                        ? max_points_per_s
                        : throw std::invalid_argument("max_points_per_s must be positive")),
      max_pending_(max_pending > 0 ? max_pending
                                   : throw std::invalid_argument("max_pending must be positive")) {}

void ViewFeed::offer(const FormattedRun& run) {
    const std::lock_guard lock(mutex_);
    const auto records = run.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SensorMessage& msg = records[i];
        Source& source = sources_.at(msg.source_id_text());
        // Counted before any skip, so seen includes records with non-finite times and repeated
        // slots.
        ++source.counters.seen;
        const double t = msg.timestamp;
        if (!std::isfinite(t)) continue;  // no place on a time axis
        // One record per slot of 1/max_points_per_s seconds on the message clock: exact over any
        // span, and a clock that steps back lands in another slot and is followed at once.
        const double slot = std::floor(t * points_per_s_);
        // At 100 per second, t = 1.234 gives slot 123 and t = 1.239 also slot 123, so the second
        // is skipped; t = 1.241 gives slot 124 and is kept.
        if (slot == source.last_slot) continue;
        source.last_slot = slot;
        // last_slot is already updated here, so a record dropped at the bound still uses up its
        // slot.
        if (pending_records_ >= max_pending_) {
            ++source.counters.dropped;
            continue;
        }
        pending_.append(run.line(i));
        ++pending_records_;
        ++source.counters.kept;
    }
}

std::string ViewFeed::take() {
    std::string lines;
    const std::lock_guard lock(mutex_);
    std::swap(lines, pending_);
    pending_records_ = 0;
    return lines;
}

std::vector<ViewFeed::SourceCounters> ViewFeed::counters() const {
    const std::lock_guard lock(mutex_);
    std::vector<SourceCounters> out;
    out.reserve(sources_.entries().size());
    for (const auto& [id, source] : sources_.entries()) {
        out.push_back(source.counters);
        out.back().source_id = id;
    }
    return out;
}

std::size_t ViewFeed::pending() const {
    const std::lock_guard lock(mutex_);
    return pending_records_;
}

}  // namespace velto
