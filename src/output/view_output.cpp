/*
 * Sums the feed's per-source kept and dropped counts into the drain loop's output counters.
 */
#include "output/view_output.hpp"

namespace velto {

OutputCounters ViewOutput::counters() const {
    OutputCounters out;
    for (const auto& source : feed_->counters()) {
        out.records_written += source.kept;
        out.records_dropped += source.dropped;
    }
    return out;
}

}  // namespace velto
