/*
 * Reports the tap's queued and dropped counts, with bytes counted as whole SensorMessage records.
 */
#include "output/tap_output.hpp"

namespace velto {

OutputCounters TapOutput::counters() const {
    OutputCounters out;
    out.records_written = tap_->queued();
    out.records_dropped = tap_->dropped();
    out.bytes_written = out.records_written * sizeof(SensorMessage);
    return out;
}

}  // namespace velto
