// The live view's share of the drained data: per source, a decimated selection of the records
// (at most `max_points_per_s` per source, by message time) waiting as JSON lines for the view's
// server to take them. The drain thread offers every run, with the lines the drain formatted,
// through a ViewOutput; the server thread takes what was kept a few times a second. Shared by both
// through a shared_ptr; a mutex guards the pending lines, held by offer() for one run and by
// take() for one swap, so neither waits on the other's sending. Bounded: when nobody takes, new
// records are dropped and counted, never queued without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "json/formatted_run.hpp"
#include "output/source_table.hpp"

namespace velto {

class ViewFeed {
public:
    static constexpr double kDefaultMaxPointsPerSecond = 100.0;
    /// About ten seconds at the default rate for ten sources: a server that stops taking costs at
    /// most this many records' lines.
    static constexpr std::size_t kDefaultMaxPending = 10000;

    /// What the feed did with one source's records. Snapshot.
    struct SourceCounters {
        std::string source_id;
        std::uint64_t seen = 0;     ///< records offered
        std::uint64_t kept = 0;     ///< records selected for the view
        std::uint64_t dropped = 0;  ///< selected, but the pending records were at their bound
    };

    /// Throws std::invalid_argument for a rate that is not positive or a bound of zero.
    explicit ViewFeed(double max_points_per_s = kDefaultMaxPointsPerSecond,
                      std::size_t max_pending = kDefaultMaxPending);
    ViewFeed(const ViewFeed&) = delete;
    ViewFeed& operator=(const ViewFeed&) = delete;

    /// Drain thread: looks at every record of the run, keeps the lines of the ones due for
    /// display.
    void offer(const FormattedRun& run);
    /// Any thread: the records kept since the last take, oldest first, as JSON lines (the lines
    /// `velto run` writes).
    std::string take();

    std::vector<SourceCounters> counters() const;
    /// Records kept and waiting to be taken. Snapshot.
    std::size_t pending() const;

private:
    struct Source {
        SourceCounters counters;  // source_id left empty: the table holds it
        // The time slot of the last record kept; NaN is unequal to every slot, so the
        // first record is kept.
        double last_slot = std::numeric_limits<double>::quiet_NaN();
    };

    const double points_per_s_;
    const std::size_t max_pending_;
    mutable std::mutex mutex_;
    SourceTable<Source> sources_;
    std::string pending_;             // the kept records' lines, oldest first
    std::size_t pending_records_ = 0;  // lines in pending_
};

}  // namespace velto
