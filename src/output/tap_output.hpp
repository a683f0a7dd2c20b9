// A RecordTap as an output of the drain loop: hands every drained run to the tap, which keeps a
// bounded copy for a consumer on another thread. Never waits on that consumer; the tap is shared
// with it, the output is owned by the drain loop.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "output/output.hpp"
#include "output/record_tap.hpp"

namespace velto {

class TapOutput final : public Output {
public:
    explicit TapOutput(std::shared_ptr<RecordTap> tap) : tap_(std::move(tap)) {}

    void write(const FormattedRun& run) override { tap_->offer(run.records()); }
    void flush() override {}
    void finish(std::chrono::milliseconds) override {}
    /// records_written: queued for the consumer; records_dropped: past the tap's bound.
    OutputCounters counters() const override;

private:
    std::shared_ptr<RecordTap> tap_;
};

}  // namespace velto
