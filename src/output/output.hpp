// The interface every output implements (JSON lines to a descriptor, a broker, the live view), in
// the manner of a logging sink: the drain loop that owns the outputs hands each one every drained
// run with write(), the records together with their JSON lines, formatted once for all outputs,
// and calls flush() after each drain. An output never waits for
// its destination: what it cannot pass on in time it drops and counts. Outputs hold no Python and
// are called from one thread at a time (the drain loop serialises its callers).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/formatted_run.hpp"

namespace velto {

/// What one output has done with the records it was handed.
struct OutputCounters {
    std::uint64_t records_written = 0;  ///< records the destination took whole
    std::uint64_t records_dropped = 0;  ///< records it will never take
    std::uint64_t bytes_written = 0;
    int error = 0;  ///< errno of the failure that ended the output, 0 while it works
};

class Output {
public:
    virtual ~Output() = default;

    /// Takes a run of records, oldest first, with their lines, without waiting for the
    /// destination. The run is valid during the call only.
    virtual void write(const FormattedRun& run) = 0;
    /// Passes on what the destination takes now, without waiting.
    virtual void flush() = 0;
    /// At the end: passes on what is pending, waiting at most `grace` for the destination, then
    /// drops and counts what is left.
    virtual void finish(std::chrono::milliseconds grace) = 0;
    virtual OutputCounters counters() const = 0;
    /// Counters of this kind of output beyond the common ones (a broker's acknowledgements, its
    /// queue), by name; snapshots.
    virtual std::vector<std::pair<std::string, std::uint64_t>> details() const { return {}; }
};

}  // namespace velto
