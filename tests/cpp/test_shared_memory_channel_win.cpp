// The Windows region: created by the channel, read back by a second process
// (velto_region_reader) through the name alone, as a reader of another program would.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sensor_message.hpp"
#include "core/unique_handle.hpp"
#include "runtime/shared_memory_channel.hpp"
#include "runtime/velto_runtime.hpp"
#include "test_support_win.hpp"

namespace velto {
namespace {

// Builds a name from the label, this process's id and a counter raised before use, so the first
// call with "empty" gives "velto_test_empty_<pid>_1"; names differ between test processes and
// between calls within one.
std::string unique_name(const std::string& what) {
    static int counter = 0;
    return "velto_test_" + what + "_" + std::to_string(::GetCurrentProcessId()) + "_" +
           std::to_string(++counter);
}

// Builds count messages whose source id is the prefix plus the index and whose payload is
// {"i":index}. With prefix "s" and i = 2 the reader prints "s2 {\"i\":2}". The copies include each
// string's terminating null (size + 1 bytes, and 7 for "serial").
std::vector<SensorMessage> batch(std::size_t count, const std::string& prefix) {
    std::vector<SensorMessage> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = prefix + std::to_string(i);
        std::memcpy(out[i].source_id, id.c_str(), id.size() + 1);
        std::memcpy(out[i].protocol, "serial", 7);
        const std::string payload = "{\"i\":" + std::to_string(i) + "}";
        out[i].set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    }
    return out;
}

// status is the reader process's exit status as run_process reports it; header keeps the "count="
// line and records keeps each "record " line with that prefix removed.
struct ReaderOutput {
    int status = -1;
    std::string header;
    std::vector<std::string> records;
};

// The region as the second process saw it.
ReaderOutput read_in_other_process(const std::string& name) {
    ReaderOutput out;
    const std::string text = test::run_process(
        "\"" + test::beside_test_program("velto_region_reader.exe") + "\" " + name, out.status);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Drops a trailing carriage return so that lines ending in CR LF compare equal to the
        // expected strings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // If the reader prints more than one "count=" line, only the last one is kept.
        if (line.starts_with("count=")) out.header = line;
        // substr(7) removes the seven characters of "record ".
        if (line.starts_with("record ")) out.records.push_back(line.substr(7));
    }
    return out;
}

// Gives the header line the reader should print. A region that has never been published holds
// sequence 0 and pid 0; otherwise the pid is this process's id, so header(3, 4) gives "count=3
// sequence=4 pid=<this id>".
std::string header(std::size_t count, std::uint64_t sequence) {
    return "count=" + std::to_string(count) + " sequence=" + std::to_string(sequence) +
           " pid=" + (sequence == 0 ? "0" : std::to_string(::GetCurrentProcessId()));
}

// A fresh region reads as zero records, sequence 0 and pid 0 in the other process, and creating it
// logs exactly one info line.
TEST(SharedMemoryChannelWin, NewRegionReadsEmptyInAnotherProcess) {
    const auto name = unique_name("empty");
    test::LogCapture log;
    SharedMemoryChannel channel(name, SharedMemoryChannel::kDefaultSize);
    ASSERT_TRUE(channel.available());
    const auto seen = read_in_other_process(name);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.header, header(0, 0));
    EXPECT_EQ(log.messages("info"),
              std::vector<std::string>{"Created shared memory: " + name + " (65536 bytes)"});
}

struct BatchCase {
    std::size_t size;
    std::size_t copied;
};

class SharedMemoryChannelWinBatch : public ::testing::TestWithParam<BatchCase> {};

// A fresh channel's first batch always closes at sequence 2; written() counts only the records
// copied, so a batch of 200 counts 105.
TEST_P(SharedMemoryChannelWinBatch, SecondProcessSeesTheBatch) {
    const auto name = unique_name("batch");
    SharedMemoryChannel channel(name, SharedMemoryChannel::kDefaultSize);
    ASSERT_TRUE(channel.available());
    channel.publish(batch(GetParam().size, "s"));
    EXPECT_EQ(channel.written(), GetParam().copied);
    EXPECT_EQ(channel.sequence(), 2u);
    const auto seen = read_in_other_process(name);
    ASSERT_EQ(seen.status, 0);
    EXPECT_EQ(seen.header, header(GetParam().copied, 2));
    ASSERT_EQ(seen.records.size(), GetParam().copied);
    for (std::size_t i = 0; i < GetParam().copied; ++i) {
        EXPECT_EQ(seen.records[i], "s" + std::to_string(i) + " {\"i\":" + std::to_string(i) + "}");
    }
}

// 105 is the most a 65536-byte region holds; the 200 case checks the cap.
INSTANTIATE_TEST_SUITE_P(Sizes, SharedMemoryChannelWinBatch,
                         ::testing::Values(BatchCase{1, 1}, BatchCase{3, 3}, BatchCase{105, 105},
                                           BatchCase{200, 105}));

TEST(SharedMemoryChannelWin, SequenceGrowsAcrossBatchesAndWriters) {
    const auto name = unique_name("shorter");
    SharedMemoryChannel channel(name, SharedMemoryChannel::kDefaultSize);
    channel.publish(batch(10, "old"));
    channel.publish(batch(3, "new"));
    EXPECT_EQ(channel.written(), 13u);
    // Two batches, each adding 2: 2, then 4.
    EXPECT_EQ(channel.sequence(), 4u);
    auto seen = read_in_other_process(name);
    EXPECT_EQ(seen.header, header(3, 4));
    ASSERT_EQ(seen.records.size(), 3u);
    EXPECT_EQ(seen.records[2], "new2 {\"i\":2}");
    // A second channel on the same name (another runtime) zero-fills the region and numbers its
    // batches from there; the first one's next batch continues above both.
    SharedMemoryChannel other(name, SharedMemoryChannel::kDefaultSize);
    other.publish(batch(1, "third"));
    // This channel counts from the zero-filled region's 0, so its first batch is 2, and it counts
    // its own written() from zero.
    EXPECT_EQ(other.sequence(), 2u);
    EXPECT_EQ(other.written(), 1u);
    channel.publish(batch(2, "fourth"));
    // The first channel continues above both its own last number 4 and the region's 2, so its
    // batch takes 6.
    EXPECT_EQ(channel.sequence(), 6u);
    seen = read_in_other_process(name);
    EXPECT_EQ(seen.header, header(2, 6));
}

TEST(SharedMemoryChannelWin, RegionVanishesWithItsLastHandle) {
    const auto name = unique_name("gone");
    {
        SharedMemoryChannel channel(name, SharedMemoryChannel::kDefaultSize);
        ASSERT_TRUE(channel.available());
        channel.release();
        channel.release();  // safe twice
        EXPECT_FALSE(channel.available());
        channel.publish(batch(2, "x"));  // nothing to write into
        EXPECT_EQ(channel.written(), 0u);
    }
    // Once release has run and the channel is destroyed, no handle keeps the mapping, so the
    // reader cannot open the name and exits with a nonzero status.
    EXPECT_NE(read_in_other_process(name).status, 0);
}

// The cause text shared by names with characters outside the allowed set, such as the backslash in
// "Global\\velto" or the slash in "a/b".
constexpr const char* kOnlyNameChars = "a name holds only letters, digits, '_', '-' and '.'";

struct RefusedName {
    std::string name;
    std::string why;
};

class SharedMemoryChannelWinName : public ::testing::TestWithParam<RefusedName> {};

TEST_P(SharedMemoryChannelWinName, IsRefusedWithItsReason) {
    test::LogCapture log;
    SharedMemoryChannel channel(GetParam().name, SharedMemoryChannel::kDefaultSize);
    EXPECT_FALSE(channel.available());
    // A refused name produces exactly two error lines, in order: the failed creation with the
    // name, then the name with its reason.
    EXPECT_EQ(log.messages("error"),
              (std::vector<std::string>{"Failed to create shared memory: " + GetParam().name,
                                        GetParam().name + ": " + GetParam().why}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, SharedMemoryChannelWinName,
    ::testing::Values(RefusedName{"Global\\velto", kOnlyNameChars}, RefusedName{"a/b", kOnlyNameChars},
                      RefusedName{"..", "'.' and '..' name directories"},
                      RefusedName{std::string(201, 'n'),
                                  "the name is 201 characters long, more than 200"}));

TEST(SharedMemoryChannelWin, SmallerRegionOfTheNameIsNotMapped) {
    const auto name = unique_name("small");
    // Someone else's 4 KiB mapping under the name: a 64 KiB view of it is refused.
    detail::UniqueHandle planted(
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
    ASSERT_NE(planted.get(), nullptr);
    test::LogCapture log;
    SharedMemoryChannel channel(name, SharedMemoryChannel::kDefaultSize);
    EXPECT_FALSE(channel.available());
    const auto errors = log.messages("error");
    // A view larger than the existing mapping fails. This gives two error lines, the first naming
    // the mapping failure; the cause text of the second is not compared.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Failed to map shared memory: " + name);
    channel.publish(batch(1, "x"));
    EXPECT_EQ(channel.written(), 0u);
}

TEST(SharedMemoryChannelWin, RuntimeMirrorsIntoTheNamedRegion) {
    const auto name = unique_name("runtime");
    // A string under "shared_memory" names the region. Constructing the runtime alone creates it,
    // so the reader sees the empty header before any start.
    VeltoRuntime runtime(nlohmann::json({{"shared_memory", name}}).dump());
    ASSERT_TRUE(runtime.shared_memory().available());
    EXPECT_EQ(runtime.shared_memory().name(), name);
    EXPECT_EQ(read_in_other_process(name).header, header(0, 0));
}

// SPI and I2C reach Linux device nodes only; elsewhere each worker says so once and ends.
struct BusCase {
    const char* protocol;
    const char* line;
    const char* counter;
};

class UnsupportedBusWin : public ::testing::TestWithParam<BusCase> {};

TEST_P(UnsupportedBusWin, LogsOneLineAndEnds) {
    // "shared_memory" set to false leaves the runtime without a region, so only the single bus
    // source runs.
    const nlohmann::json config = {
        {"shared_memory", false},
        {"sources", {{{"id", "bus"}, {"protocol", GetParam().protocol}}}}};
    test::LogCapture log;
    VeltoRuntime runtime(config.dump());
    runtime.start();
    // Waits first for the error line and then for the driver to report it has stopped running, so
    // the stats read next are final.
    ASSERT_TRUE(test::wait_for([&] { return !log.messages("error").empty(); }));
    ASSERT_TRUE(test::wait_for([&] {
        return !nlohmann::json::parse(runtime.get_stats())["drivers"][0]["running"].get<bool>();
    }));
    const auto stats = nlohmann::json::parse(runtime.get_stats())["drivers"][0];
    // The bus-specific counter and messages_sent both stay at zero, because the worker ends before
    // doing any I/O.
    EXPECT_EQ(stats[GetParam().counter], 0) << stats.dump();
    EXPECT_EQ(stats["messages_sent"], 0);
    runtime.stop();
    // Exactly one error line in total, even after stop, so the worker logs its refusal once.
    EXPECT_EQ(log.messages("error"), std::vector<std::string>{GetParam().line});
}

// Each protocol is paired with the exact line it logs and the name of its own counter in the
// stats.
INSTANTIATE_TEST_SUITE_P(
    Buses, UnsupportedBusWin,
    ::testing::Values(BusCase{"spi", "SPI driver is only supported on Linux", "transfers"},
                      BusCase{"i2c", "I2C driver is only supported on Linux", "reads"}));

}  // namespace
}  // namespace velto
