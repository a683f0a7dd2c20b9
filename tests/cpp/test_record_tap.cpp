// RecordTap: the bound on queued records, dropping and counting past it, the compact queue
// handing back what was offered (as records, and split by source as ColumnBuilder splits them),
// and a drain thread offering while another thread takes (run under ThreadSanitizer by
// scripts/test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/column_builder.hpp"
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

// A record as a source would push it: id, protocol, time and payload text.
SensorMessage record_of(std::string_view id, std::string_view protocol, double time,
                        std::string_view payload) {
    SensorMessage record;
    record.set_source_id(id);
    record.set_protocol(protocol);
    record.timestamp = time;
    record.set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    return record;
}

// Columns as plain values, to compare two splits.
struct SplitView {
    std::string source_id;
    std::string protocol;
    std::size_t rows;
    std::vector<std::string> names;
    std::vector<double> times;
    std::vector<std::vector<std::string>> texts;  // each bytes column's rows

    bool operator==(const SplitView&) const = default;
};

std::vector<SplitView> view_of(const std::vector<std::shared_ptr<SourceColumns>>& split) {
    std::vector<SplitView> out;
    for (const auto& source : split) {
        SplitView view{source->source_id, source->protocol, source->rows, {}, {}, {}};
        for (const Column& column : source->columns) {
            view.names.push_back(column.name);
            if (column.kind == Column::Kind::kNumber) {
                view.times = column.numbers;
                continue;
            }
            EXPECT_EQ(column.null_count, 0u);
            auto& rows = view.texts.emplace_back();
            for (std::size_t r = 0; r < source->rows; ++r) {
                EXPECT_TRUE(column.present(r));
                rows.emplace_back(column.data.data() + column.offsets[r],
                                  static_cast<std::size_t>(column.offsets[r + 1] - column.offsets[r]));
            }
        }
        out.push_back(std::move(view));
    }
    return out;
}

struct SplitCase {
    const char* what;
    std::vector<SensorMessage> records;
    std::size_t max_rows;
};

class TakeSplit : public ::testing::TestWithParam<SplitCase> {};

// The tap queues records compact and splits them itself: the parts must be those that
// ColumnBuilder::split gives for the same records, part by part.
TEST_P(TakeSplit, GivesWhatTheRecordsSplitGive) {
    const SplitCase& c = GetParam();
    RecordTap tap(1000);
    // Offered in runs of two, as drains of any size come.
    for (std::size_t i = 0; i < c.records.size(); i += 2) {
        tap.offer(std::span(c.records).subspan(i, std::min<std::size_t>(2, c.records.size() - i)));
    }
    std::vector<std::shared_ptr<SourceColumns>> expected;
    for (std::size_t i = 0; i < c.records.size(); i += c.max_rows) {
        auto part = ColumnBuilder::split(std::span(c.records).subspan(
            i, std::min(c.max_rows, c.records.size() - i)));
        for (auto& source : part) expected.push_back(std::move(source));
    }
    EXPECT_EQ(view_of(tap.take_split(c.max_rows)), view_of(expected)) << c.what;
    EXPECT_EQ(tap.pending(), 0u);
    EXPECT_TRUE(tap.take_split().empty());
}

SensorMessage with_bytes_past_the_id(SensorMessage record) {
    record.source_id[10] = 'z';  // past the terminator after "a": not part of the id
    return record;
}

SensorMessage with_full_width_id(SensorMessage record) {
    std::memset(record.source_id, 'w', SensorMessage::kSourceIdSize);  // no terminator at all
    return record;
}

// Records of `sources` sources taking turns, `rounds` times: past the few the tap compares one by
// one, labels are found through its index.
std::vector<SensorMessage> taking_turns(std::size_t sources, std::size_t rounds) {
    std::vector<SensorMessage> records;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < sources; ++k) {
            records.push_back(record_of("s" + std::to_string(k), k % 3 == 0 ? "spi" : "serial",
                                        static_cast<double>(records.size()),
                                        std::to_string(r)));
        }
    }
    return records;
}

SensorMessage with_payload_size(SensorMessage record, std::uint32_t size) {
    record.payload_size = size;
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeSplit,
    ::testing::Values(
        SplitCase{"one source", {record_of("a", "serial", 1, "{\"v\":1}"),
                                 record_of("a", "serial", 2, "{\"v\":2}")}, 100},
        SplitCase{"two sources interleaved, order of first appearance",
                  {record_of("b", "spi", 1, "\x01\x02"), record_of("a", "serial", 2, "x"),
                   record_of("b", "spi", 3, ""), record_of("a", "serial", 4, "y")}, 100},
        SplitCase{"a source naming two protocols gets a protocol column",
                  {record_of("a", "serial", 1, "1"), record_of("a", "i2c", 2, "2"),
                   record_of("a", "serial", 3, "3"), record_of("b", "serial", 4, "4")}, 100},
        SplitCase{"bytes past an id's end do not make another source",
                  {record_of("a", "serial", 1, "1"),
                   with_bytes_past_the_id(record_of("a", "serial", 2, "2"))}, 100},
        SplitCase{"an id that fills its field", {with_full_width_id(record_of("", "s", 1, "1")),
                                                 record_of("a", "s", 2, "2")}, 100},
        SplitCase{"a payload size past the field reads 512 bytes",
                  {with_payload_size(record_of("a", "s", 1, "1"), 100000),
                   with_payload_size(record_of("a", "s", 2, "22"), 0)}, 100},
        SplitCase{"parts of at most two rows, each split on its own",
                  {record_of("a", "s", 1, "1"), record_of("b", "s", 2, "2"),
                   record_of("b", "t", 3, "3"), record_of("a", "s", 4, "4"),
                   record_of("a", "s", 5, "5")}, 2},
        SplitCase{"two sources taking turns", taking_turns(2, 3), 100},
        SplitCase{"forty sources taking turns", taking_turns(40, 3), 100}));

// take() hands back the records as offered: both fields whole (bytes past an id's terminator
// included), the time and the payload, zeros past it.
TEST(RecordTap, TakeRebuildsTheOfferedRecords) {
    RecordTap tap(10);
    std::vector<SensorMessage> run = {record_of("a", "serial", 1.5, "{\"v\":1}"),
                                      with_bytes_past_the_id(record_of("a", "spi", 2, "\x00\x01")),
                                      with_full_width_id(record_of("", "i2c", 3, ""))};
    tap.offer(run);
    std::vector<SensorMessage> taken;
    tap.take([&](std::span<const SensorMessage> records) {
        taken.assign(records.begin(), records.end());
    });
    ASSERT_EQ(taken.size(), run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
        EXPECT_EQ(std::memcmp(taken[i].source_id, run[i].source_id, RecordTap::kLabelBytes), 0);
        EXPECT_EQ(taken[i].timestamp, run[i].timestamp);
        EXPECT_EQ(taken[i].payload_size, run[i].payload_size);
        EXPECT_EQ(std::memcmp(taken[i].payload, run[i].payload, SensorMessage::kPayloadCapacity), 0);
    }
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
        // Takes of both kinds, one after the other.
        for (bool split = false; !done.load(std::memory_order_acquire); split = !split) {
            if (split) {
                for (const auto& source : tap->take_split()) {
                    for (const double time : source->columns[0].numbers) {
                        ordered = ordered && time > last;
                        last = time;
                    }
                    taken += source->rows;
                }
                continue;
            }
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
