// ViewFeed: decimation by message time per source, the bound on pending records, and a drain
// thread offering while another thread takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json_lines_formatter.hpp"
#include "output/view_feed.hpp"
#include "output/view_output.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

// Builds a message with the given source, time and a {"seq":N} payload; payload_size is set
// explicitly to the payload's length.
SensorMessage record(const std::string& source, double timestamp, int seq = 0) {
    SensorMessage msg;
    msg.set_source_id(source);
    msg.set_protocol("serial");
    msg.timestamp = timestamp;
    const std::string payload = "{\"seq\":" + std::to_string(seq) + "}";
    msg.set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    msg.payload_size = static_cast<std::uint32_t>(payload.size());
    return msg;
}

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One case spreads rate_hz messages evenly over one second of message time, and expected is how
// many a limit of max_points per second should keep.
struct DecimationCase {
    double rate_hz;        // message rate of the source
    double max_points;     // feed's limit per second
    std::size_t expected;  // points kept from 1 s of messages
};

class ViewFeedDecimation : public ::testing::TestWithParam<DecimationCase> {};

// Messages start at 1000.0 and are 1/rate_hz apart. For example, 1000 Hz with 100 points keeps one
// message per 10 ms, which is 100. The ±1 tolerance allows for where the boundaries fall.
TEST_P(ViewFeedDecimation, KeepsAtMostTheLimitPerSecondOfMessageTime) {
    const auto [rate_hz, max_points, expected] = GetParam();
    ViewFeed feed(max_points);
    std::vector<SensorMessage> run;
    const auto count = static_cast<int>(rate_hz);
    for (int i = 0; i < count; ++i) run.push_back(record("a", 1000.0 + i / rate_hz, i));
    feed.offer(test::formatted(run));
    const auto counters = feed.counters();
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].seen, static_cast<std::uint64_t>(count));
    EXPECT_NEAR(static_cast<double>(counters[0].kept), static_cast<double>(expected), 1.0);
    EXPECT_EQ(count_lines(feed.take()), counters[0].kept);
    // take hands over and clears the pending text, so a second take returns empty.
    EXPECT_EQ(feed.take(), "");  // taken once
}

INSTANTIATE_TEST_SUITE_P(Rates, ViewFeedDecimation,
                         ::testing::Values(DecimationCase{10, 100, 10},      // all kept
                                           DecimationCase{1000, 100, 100},   // one in ten
                                           DecimationCase{100000, 200, 200}  // one in 500
                                           ));

// Both sources share the same timestamps, but the limit of 10 applies to each source separately,
// so each keeps 10 of its 1000 messages.
TEST(ViewFeed, DecimatesEachSourceOnItsOwn) {
    ViewFeed feed(10);
    std::vector<SensorMessage> run;
    for (int i = 0; i < 1000; ++i) {  // 1 s of two interleaved sources at 1000/s
        run.push_back(record("a", 5.0 + i / 1000.0, i));
        run.push_back(record("b", 5.0 + i / 1000.0, i));
    }
    feed.offer(test::formatted(run));
    const auto counters = feed.counters();
    ASSERT_EQ(counters.size(), 2u);
    for (const auto& source : counters) {
        EXPECT_EQ(source.seen, 1000u);
        EXPECT_EQ(source.kept, 10u) << source.source_id;
    }
}

// The feed's text must equal JsonLinesFormatter's lines for the kept records in order; both are
// kept because they come from different sources.
TEST(ViewFeed, LinesAreTheJsonLinesOfTheKeptRecords) {
    ViewFeed feed(1000);
    const std::vector<SensorMessage> run = {record("a", 1.0, 1), record("b", 1.0, 2)};
    feed.offer(test::formatted(run));
    JsonLinesFormatter formatter;
    std::string expected;
    for (const auto& msg : run) formatter.append_line(msg, expected);
    EXPECT_EQ(feed.take(), expected);
}

// With one point a second, 100.0 is kept, 100.5 is too soon, 50.0 is earlier and so restarts the
// selection, 50.5 is too soon and 51.0 is due, giving 3 kept.
TEST(ViewFeed, TimeGoingBackRestartsTheSelection) {
    ViewFeed feed(1);
    const std::vector<SensorMessage> run = {record("a", 100.0), record("a", 100.5),
                                            record("a", 50.0), record("a", 50.5),
                                            record("a", 51.0)};
    feed.offer(test::formatted(run));
    EXPECT_EQ(feed.counters()[0].kept, 3u);  // 100, then 50 after the step back, then 51
}

// NaN and infinite times count as seen but are never kept; only 3.0 is kept.
TEST(ViewFeed, RecordsWithoutAFiniteTimeAreSeenButNotKept) {
    ViewFeed feed(1000);
    const std::vector<SensorMessage> run = {record("a", std::numeric_limits<double>::quiet_NaN()),
                                            record("a", std::numeric_limits<double>::infinity()),
                                            record("a", 3.0)};
    feed.offer(test::formatted(run));
    EXPECT_EQ(feed.counters()[0].seen, 3u);
    EXPECT_EQ(feed.counters()[0].kept, 1u);
}

// All 200 records are due one second apart, but the bound of 50 pending records holds the first 50
// and drops the other 150 until take empties the feed.
TEST(ViewFeed, NobodyTakingDropsBeyondTheBoundAndCounts) {
    ViewFeed feed(1000, 50);
    std::vector<SensorMessage> run;
    for (int i = 0; i < 200; ++i) run.push_back(record("a", i * 1.0));
    feed.offer(test::formatted(run));
    EXPECT_EQ(feed.pending(), 50u);
    EXPECT_EQ(feed.counters()[0].kept, 50u);
    EXPECT_EQ(feed.counters()[0].dropped, 150u);
    EXPECT_EQ(count_lines(feed.take()), 50u);
    EXPECT_EQ(feed.pending(), 0u);
}

// A limit that is zero, negative or NaN, or a bound of zero, is refused with invalid_argument.
TEST(ViewFeed, RefusesLimitsThatMeanNothing) {
    EXPECT_THROW(ViewFeed(0.0), std::invalid_argument);
    EXPECT_THROW(ViewFeed(-1.0), std::invalid_argument);
    EXPECT_THROW(ViewFeed(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(ViewFeed(100.0, 0), std::invalid_argument);
}

// With a bound of 3, five due records give 3 written and 2 dropped in the output's counters.
TEST(ViewOutput, CountsWhatTheFeedKeptAndDropped) {
    auto feed = std::make_shared<ViewFeed>(1000, 3);
    ViewOutput output(feed);
    std::vector<SensorMessage> run;
    for (int i = 0; i < 5; ++i) run.push_back(record("a", i * 1.0));
    output.write(test::formatted(run));
    output.flush();
    const auto counters = output.counters();
    EXPECT_EQ(counters.records_written, 3u);
    EXPECT_EQ(counters.records_dropped, 2u);
    EXPECT_EQ(counters.error, 0);
}

TEST(ViewFeed, OfferAndTakeOnTwoThreadsLoseNothingAndKeepOrder) {
    // Every record is due (one a second at 1000 points/s) and the bound is never reached, so the
    // taker must see every sequence number once, in order.
    ViewFeed feed(1000, 1 << 20);
    constexpr int kRecords = 200000;
    std::atomic<bool> done{false};
    // Offers in batches of 64; since 200000 is a multiple of 64, the last offer after the loop is
    // empty.
    std::thread producer([&] {
        std::vector<SensorMessage> run;
        for (int i = 0; i < kRecords; ++i) {
            run.push_back(record("a", static_cast<double>(i), i));
            if (run.size() == 64) {
                feed.offer(test::formatted(run));
                run.clear();
            }
        }
        feed.offer(test::formatted(run));
        // Pairs with the acquire load below: every offer happened before done reads true.
        done.store(true, std::memory_order_release);
    });
    int next = 0;
    bool in_order = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (next < kRecords && std::chrono::steady_clock::now() < deadline) {
        // done is read before take: if it was already true and the take comes back empty, every
        // offer has been taken. Reading it after take could miss an offer made in between.
        const bool finished = done.load(std::memory_order_acquire);
        const std::string lines = feed.take();
        std::size_t at = 0;
        // Scans each take in place for "seq": markers; 6 is the marker's length, so at then points
        // at the number.
        while ((at = lines.find("\"seq\":", at)) != std::string::npos) {
            at += 6;
            // strtol reads in place: a substr() copy per record made one large take quadratic.
            in_order = in_order && std::strtol(lines.c_str() + at, nullptr, 10) == next;
            ++next;
        }
        // Stops once the producer has finished and nothing is left, even if fewer than 200000
        // records were seen; the check of next below then fails.
        if (finished && lines.empty()) break;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, kRecords);
}

}  // namespace
}  // namespace velto
