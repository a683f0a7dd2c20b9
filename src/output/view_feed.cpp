#include "output/view_feed.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "output/json_lines_formatter.hpp"

namespace velto {

ViewFeed::ViewFeed(double max_points_per_s, std::size_t max_pending)
    : points_per_s_(std::isfinite(max_points_per_s) && max_points_per_s > 0
                        ? max_points_per_s
                        : throw std::invalid_argument("max_points_per_s must be positive")),
      max_pending_(max_pending > 0 ? max_pending
                                   : throw std::invalid_argument("max_pending must be positive")) {}

ViewFeed::Source& ViewFeed::source_of(const SensorMessage& msg) {
    const std::string_view id = msg.source_id_text();
    if (last_source_ < sources_.size() && sources_[last_source_].counters.source_id == id) {
        return sources_[last_source_];
    }
    std::size_t i = 0;
    while (i < sources_.size() && sources_[i].counters.source_id != id) ++i;
    if (i == sources_.size()) {
        sources_.emplace_back();
        sources_.back().counters.source_id = std::string(id);
    }
    last_source_ = i;
    return sources_[i];
}

void ViewFeed::offer(std::span<const SensorMessage> run) {
    const std::lock_guard lock(mutex_);
    for (const SensorMessage& msg : run) {
        Source& source = source_of(msg);
        ++source.counters.seen;
        const double t = msg.timestamp;
        if (!std::isfinite(t)) continue;  // no place on a time axis
        // One record per slot of 1/max_points_per_s seconds on the message clock: exact over any
        // span, and a clock that steps back lands in another slot and is followed at once.
        const double slot = std::floor(t * points_per_s_);
        if (slot == source.last_slot) continue;
        source.last_slot = slot;
        if (pending_.size() >= max_pending_) {
            ++source.counters.dropped;
            continue;
        }
        pending_.push_back(msg);
        ++source.counters.kept;
    }
}

std::string ViewFeed::take() {
    const std::lock_guard taking(take_mutex_);
    {
        const std::lock_guard lock(mutex_);
        taking_.clear();
        std::swap(taking_, pending_);
    }
    // Formatting happens outside mutex_: the drain never waits for it.
    JsonLinesFormatter formatter;
    std::string lines;
    for (const SensorMessage& msg : taking_) formatter.append_line(msg, lines);
    return lines;
}

std::vector<ViewFeed::SourceCounters> ViewFeed::counters() const {
    const std::lock_guard lock(mutex_);
    std::vector<SourceCounters> out;
    out.reserve(sources_.size());
    for (const Source& source : sources_) out.push_back(source.counters);
    return out;
}

std::size_t ViewFeed::pending() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace velto
