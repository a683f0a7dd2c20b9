// RecordTap: the bound on queued records, dropping and counting past it, and a drain thread
// offering while another thread takes (run under ThreadSanitizer by scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output/drain_loop.hpp"
#include "output/record_tap.hpp"
#include "output/tap_output.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

std::vector<SensorMessage> run_of(std::size_t count, std::uint64_t first) {
    std::vector<SensorMessage> run(count);
    for (std::size_t i = 0; i < count; ++i) {
        run[i].set_source_id("src");
        run[i].timestamp = static_cast<double>(first + i);
    }
    return run;
}

TEST(RecordTap, KeepsTheOldestUpToItsBoundAndCountsTheRest) {
    auto tap = std::make_shared<RecordTap>(5);
    TapOutput output(tap);
    output.write(test::formatted(run_of(3, 0)));
    output.write(test::formatted(run_of(4, 3)));
    std::vector<double> seen;
    tap->take([&](std::span<const SensorMessage> run) {
        for (const SensorMessage& msg : run) seen.push_back(msg.timestamp);
    });
    EXPECT_EQ(seen, (std::vector<double>{0, 1, 2, 3, 4}));
    const OutputCounters counters = output.counters();
    EXPECT_EQ(counters.records_written, 5u);
    EXPECT_EQ(counters.records_dropped, 2u);
    EXPECT_EQ(tap->offered(), 7u);
    EXPECT_EQ(tap->pending(), 0u);
    // Taken records make room again.
    output.write(test::formatted(run_of(5, 7)));
    EXPECT_EQ(tap->pending(), 5u);
    EXPECT_EQ(output.counters().records_dropped, 2u);
}

TEST(RecordTap, TakesWhatALoopWithoutARuntimeIsFed) {
    DrainLoop loop;  // a replay's loop: records come only from the caller
    auto tap = std::make_shared<RecordTap>(100);
    loop.add_output(std::make_unique<TapOutput>(tap));
    EXPECT_EQ(loop.pump(), 0u);
    const std::vector<SensorMessage> run = run_of(7, 10);
    EXPECT_EQ(loop.pump_records(run), 7u);
    EXPECT_EQ(loop.pump_records({}), 0u);
    std::vector<double> seen;
    tap->take([&](std::span<const SensorMessage> taken) {
        for (const SensorMessage& msg : taken) seen.push_back(msg.timestamp);
    });
    EXPECT_EQ(seen, (std::vector<double>{10, 11, 12, 13, 14, 15, 16}));
    // Formatted once, as a drain's run is, and counted per source.
    EXPECT_EQ(loop.lines_formatted(), 7u);
    EXPECT_EQ(loop.drained(), 7u);
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(loop.drained_by_source(), (Counts{{"src", 7}}));
}

// pump_built() hands its builder zeroed records in reused scratch: a record that sets less than
// the last one did reads as zero past what it set, and sources in runs are each counted.
TEST(RecordTap, BuiltRecordsAreZeroedAndCountedPerSource) {
    DrainLoop loop;
    auto tap = std::make_shared<RecordTap>(100);
    loop.add_output(std::make_unique<TapOutput>(tap));
    const char* ids[] = {"a", "a", "b", "a", "a", "c", "c"};
    EXPECT_EQ(loop.pump_built(7, [&](std::span<SensorMessage> records) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].set_source_id(ids[i]);
            records[i].set_payload({reinterpret_cast<const std::uint8_t*>("0123456789"), 10});
        }
    }), 7u);
    EXPECT_EQ(loop.pump_built(2, [&](std::span<SensorMessage> records) {
        for (SensorMessage& record : records) {
            EXPECT_EQ(record.payload[0], 0);
            EXPECT_EQ(record.payload_size, 0u);
            EXPECT_EQ(record.source_id_text(), "");
            record.set_source_id("b");
            record.set_payload({reinterpret_cast<const std::uint8_t*>("x"), 1});
        }
    }), 2u);
    std::vector<std::string> payloads;
    tap->take([&](std::span<const SensorMessage> taken) {
        for (const SensorMessage& msg : taken) {
            payloads.emplace_back(msg.payload, msg.payload + SensorMessage::kPayloadCapacity);
        }
    });
    ASSERT_EQ(payloads.size(), 9u);
    std::string one(SensorMessage::kPayloadCapacity, '\0');
    one[0] = 'x';
    EXPECT_EQ(payloads[8], one);  // nothing of the first call's payloads is left
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(loop.drained_by_source(), (Counts{{"a", 4}, {"b", 3}, {"c", 2}}));
    EXPECT_EQ(loop.drained(), 9u);
}

TEST(RecordTap, RefusesABoundOfZero) { EXPECT_THROW(RecordTap(0), std::invalid_argument); }

TEST(RecordTap, OfferAndTakeOnTwoThreadsLoseNothingUncounted) {
    auto tap = std::make_shared<RecordTap>(1000);
    constexpr std::uint64_t kRuns = 2000;
    constexpr std::size_t kRunSize = 37;
    std::atomic<bool> done{false};
    std::uint64_t taken = 0;
    double last = -1;
    bool ordered = true;
    std::thread consumer([&] {
        // Acquire pairs with the release store after the last offer: every offer happened before.
        while (!done.load(std::memory_order_acquire)) {
            tap->take([&](std::span<const SensorMessage> run) {
                for (const SensorMessage& msg : run) {
                    ordered = ordered && msg.timestamp > last;
                    last = msg.timestamp;
                }
                taken += run.size();
            });
        }
        tap->take([&](std::span<const SensorMessage> run) { taken += run.size(); });
    });
    for (std::uint64_t i = 0; i < kRuns; ++i) tap->offer(run_of(kRunSize, i * kRunSize));
    done.store(true, std::memory_order_release);
    consumer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(taken, tap->queued());
    EXPECT_EQ(tap->queued() + tap->dropped(), kRuns * kRunSize);
}

}  // namespace
}  // namespace velto
