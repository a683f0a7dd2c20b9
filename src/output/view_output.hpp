// The live view as an output of the drain loop: hands every drained run to a ViewFeed, which
// keeps a bounded, decimated selection for the view's server to take. Never waits on the server
// or its browsers; the feed is shared with the server, the output is owned by the drain loop.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "output/output.hpp"
#include "output/view_feed.hpp"

namespace velto {

class ViewOutput final : public Output {
public:
    explicit ViewOutput(std::shared_ptr<ViewFeed> feed) : feed_(std::move(feed)) {}

    void write(const FormattedRun& run) override { feed_->offer(run); }
    void flush() override {}
    void finish(std::chrono::milliseconds) override {}
    /// records_written: kept for display; records_dropped: kept but past the feed's bound.
    OutputCounters counters() const override;

private:
    std::shared_ptr<ViewFeed> feed_;
};

}  // namespace velto
