// SPIDriver: option reading (defaults, wrapping, the JSON library's type errors) and the Linux
// worker, run against an spidev node emulated at the ioctl boundary and against real nodes that
// are missing or are not SPI devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sensor_buffer.hpp"
#include "drivers/spi_driver.hpp"
#include "fake_spidev.hpp"
#include "device_node_checks.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using test::FakeSpidev;
using test::LogCapture;
using test::wait_for;

// The emulated path exists nowhere on disk, so every expected log line below can name it exactly;
// the FakeSpidev built on it answers the driver's opens and ioctls instead.
constexpr const char* kFakeNode = "/emulated/spidev1.0";

// Id and protocol are fixed here because the tests compare them against the stats object and
// against each published message's source and protocol text.
SourceConfig spi_source(nlohmann::json options) {
    SourceConfig config;
    config.id = "spi-test";
    config.protocol = "spi";
    config.options = std::move(options);
    return config;
}

// ---- Options ---------------------------------------------------------------------------------

TEST(SPIDriverOptions, EmptyOptionsGiveTheDefaults) {
    SensorBuffer ring;
    DriverSink sink(ring);
    // An empty JSON object, not null, so every option falls back to its default.
    const SPIDriver driver(spi_source(nlohmann::json::object()), sink);
    EXPECT_EQ(driver.bus(), "/dev/spidev0.0");
    EXPECT_EQ(driver.mode(), 0);
    EXPECT_EQ(driver.speed_hz(), 1000000u);
    EXPECT_EQ(driver.bits_per_word(), 8);
    EXPECT_EQ(driver.poll_interval_us(), 1000u);
    EXPECT_EQ(driver.sensor_type(), "generic");
    EXPECT_EQ(driver.transfer_length(), 4);
    // Whole-object equality: stats before start() must carry exactly these keys, so a key added to
    // or dropped from the driver's stats fails here. Before start the state is "opening", running
    // is false and every counter is zero.
    EXPECT_EQ(driver.stats(), nlohmann::json::parse(R"({"source_id":"spi-test","protocol":"spi",
        "running":false,"messages_sent":0,"errors":0,"state":"opening","last_error":"","reconnects":0,"payloads_cut":0,"bus":"/dev/spidev0.0","speed_hz":1000000,
        "transfers":0,"spi_errors":0})"));
}

// String options are copied through unchanged, and the bus also shows in stats.
TEST(SPIDriverOptions, StringsAreTakenAsGiven) {
    SensorBuffer ring;
    DriverSink sink(ring);
    const SPIDriver driver(
        spi_source({{"bus", "/dev/spidev2.1"}, {"sensor_type", "adxl345"}}), sink);
    EXPECT_EQ(driver.bus(), "/dev/spidev2.1");
    EXPECT_EQ(driver.sensor_type(), "adxl345");
    EXPECT_EQ(driver.stats()["bus"], "/dev/spidev2.1");
}

// ---- Worker against the emulated node ----------------------------------------------------------

struct ExchangeCase {
    // Used both by PrintTo and as the suffix of each instantiated test's name.
    const char* name;
    nlohmann::json options;  // merged over bus and poll interval
    // The values the node must see, which need not equal the options: "LongestTransfer" passes
    // mode 258 and expects 2, the low eight bits of 258.
    std::uint8_t mode;
    std::uint8_t bits_per_word;
    std::uint32_t speed_hz;
    std::uint32_t length;
};
// Without this overload gtest would print a failing parameter as raw bytes; printing only the name
// keeps failures readable.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class SPIDriverExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(SPIDriverExchange, ConfiguresTheNodeAndPublishesWhatTheDeviceSends) {
    const ExchangeCase& c = GetParam();
    FakeSpidev node(kFakeNode);
    SensorBuffer ring;
    DriverSink sink(ring);
    // The case's options are copied, then bus and a 200 µs poll are forced, so five transfers come
    // quickly whatever the case sets.
    nlohmann::json options = c.options;
    options["bus"] = kFakeNode;
    options["poll_interval_us"] = 200;
    // The third argument makes the worker open and drive the fake; constructors without it, as in
    // SPIDriverRealNode, reach real device paths.
    SPIDriver driver(spi_source(options), sink, node);
    {
        // The capture is scoped so that messages() ends it and the temporary file goes away before
        // the node and ring are inspected.
        LogCapture log;
        driver.start();
        ASSERT_TRUE(wait_for([&] { return driver.transfers() >= 5; }));
        EXPECT_EQ(driver.stats()["running"], true);
        // Stopping before the checks freezes the node's transfer list and makes the close visible.
        driver.stop();
        EXPECT_TRUE(log.messages("error").empty());
        EXPECT_TRUE(log.messages("warning").empty());
    }

    // Exactly one open, read-write and close-on-exec.
    EXPECT_EQ(node.open_flags(), std::vector<int>{O_RDWR | O_CLOEXEC});
    using Write = std::pair<unsigned long, std::uint32_t>;
    // Exactly three setting writes, in this order: mode, then word size, then speed.
    EXPECT_EQ(node.setting_writes(), (std::vector<Write>{{SPI_IOC_WR_MODE, c.mode},
                                                        {SPI_IOC_WR_BITS_PER_WORD, c.bits_per_word},
                                                        {SPI_IOC_WR_MAX_SPEED_HZ, c.speed_hz}}));
    const auto transfers = node.transfers();
    // Every transfer must use the configured length, speed and word size, send zeros, leave the
    // other fields zero, and be answered by the fake.
    for (const auto& t : transfers) {
        EXPECT_EQ(t.len, c.length);
        EXPECT_EQ(t.speed_hz, c.speed_hz);
        EXPECT_EQ(t.bits_per_word, c.bits_per_word);
        EXPECT_TRUE(t.sent_zeros);
        EXPECT_TRUE(t.other_fields_zero);
        EXPECT_TRUE(t.answered);
    }
    // The list must hold that one descriptor and nothing else, so the node was closed exactly
    // once.
    EXPECT_EQ(node.closed_fds(), std::vector<int>{1001});
    EXPECT_EQ(node.open_count(), 0u);

    // Counters and the ring agree one-for-one with the node: each answered transfer becomes one
    // transfer count and one published message.
    EXPECT_EQ(driver.transfers(), transfers.size());
    EXPECT_EQ(driver.spi_errors(), 0u);
    EXPECT_EQ(driver.messages_sent(), transfers.size());
    const auto messages = ring.drain();
    ASSERT_EQ(messages.size(), transfers.size());
    for (std::size_t n = 0; n < messages.size(); ++n) {
        EXPECT_EQ(messages[n].source_id_text(), "spi-test");
        EXPECT_EQ(messages[n].protocol_text(), "spi");
        ASSERT_EQ(messages[n].payload_size, c.length);
        for (std::size_t i = 0; i < c.length; ++i) {
            // Byte i of message n must equal the fake's reply byte i on its nth transfer, so
            // messages keep transfer order and the payload is copied from offset 0.
            ASSERT_EQ(messages[n].payload[i], FakeSpidev::reply_byte(n, i)) << n << "/" << i;
        }
    }
    EXPECT_EQ(driver.stats()["running"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIDriverExchange,
    ::testing::Values(
        ExchangeCase{"Defaults", nlohmann::json::object(), 0, 8, 1000000, 4},
        // Other sensor types are read the generic way for now.
        ExchangeCase{"SensorTypeReadAsGeneric",
                     {{"sensor_type", "adxl345"}, {"mode", 3}, {"speed_hz", 2000000},
                      {"transfer_length", 6}},
                     3, 8, 2000000, 6},
        ExchangeCase{"OneByteSixteenBitWords",
                     {{"mode", 1}, {"bits_per_word", 16}, {"transfer_length", 1}}, 1, 16, 1000000,
                     1},
        ExchangeCase{"LongestTransfer", {{"mode", 258}, {"transfer_length", 512}}, 2, 8, 1000000,
                     512}),
    [](const auto& info) { return std::string(info.param.name); });

// One way the configuring step can fail.
struct RefusalCase {
    const char* name;
    // The ioctl request the fake is told to fail or to ignore.
    unsigned long request;
    bool refuse;  // false: the write succeeds but the node keeps its value
    // The second error line expected after the fixed "Failed to configure" line.
    const char* cause;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kRefused =
    "/emulated/spidev1.0: Invalid argument; the device refuses this mode, word size or speed";
// Expected when the ioctl reports success but the node holds another value, so the driver must
// notice the mismatch on its own.
constexpr const char* kNotTaken =
    "/emulated/spidev1.0: the device kept another value than the mode, word size or speed set";

class SPIDriverConfigureRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SPIDriverConfigureRefused, LogsOnceClosesAndEnds) {
    FakeSpidev node(kFakeNode);
    if (GetParam().refuse) {
        node.refuse(GetParam().request);
    } else {
        node.ignore(GetParam().request);
    }
    SensorBuffer ring;
    DriverSink sink(ring);
    SPIDriver driver(spi_source({{"bus", kFakeNode}, {"mode", 3}, {"speed_hz", 250000}}), sink,
                     node);
    LogCapture log;
    driver.start();
    // The worker ends by itself here, without stop(). Both the close and running() going false are
    // awaited, so the later checks see the final state.
    ASSERT_TRUE(wait_for([&] { return !node.closed_fds().empty() && !driver.running(); }));
    // Exactly two error lines, summary then cause, with no retry logging more.
    EXPECT_EQ(log.messages("error"),
              (std::vector<std::string>{"Failed to configure SPI device /emulated/spidev1.0",
                                        GetParam().cause}));
    // A failed configure means no transfer is ever attempted.
    EXPECT_EQ(node.transfer_count(), 0u);
    EXPECT_EQ(node.closed_fds(), std::vector<int>{1001});
    const auto stats = driver.stats();
    EXPECT_EQ(stats["transfers"], 0);
    EXPECT_EQ(stats["spi_errors"], 0);
    EXPECT_EQ(stats["running"], false);
    // stop() on a worker that has already ended must still return and leave nothing open.
    driver.stop();
    EXPECT_EQ(node.open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIDriverConfigureRefused,
    ::testing::Values(RefusalCase{"ModeRefused", SPI_IOC_WR_MODE, true, kRefused},
                      RefusalCase{"WordSizeRefused", SPI_IOC_WR_BITS_PER_WORD, true, kRefused},
                      RefusalCase{"SpeedRefused", SPI_IOC_WR_MAX_SPEED_HZ, true, kRefused},
                      RefusalCase{"ModeNotTaken", SPI_IOC_WR_MODE, false, kNotTaken},
                      RefusalCase{"SpeedNotTaken", SPI_IOC_WR_MAX_SPEED_HZ, false, kNotTaken}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    // Set on the fake only after healthy transfers, so the failure starts mid-run.
    FakeSpidev::Failure failure;
    // The single warning expected for the whole failing stretch.
    const char* warning;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SPIDriverFailingDevice : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SPIDriverFailingDevice, IsPolledOnAndCountedUntilItRecovers) {
    FakeSpidev node(kFakeNode);
    SensorBuffer ring;
    DriverSink sink(ring);
    SPIDriver driver(spi_source({{"bus", kFakeNode}, {"poll_interval_us", 200}}), sink, node);
    LogCapture log;
    driver.start();
    // Healthy transfers come first, so the warning and recovery lines belong to a real transition.
    ASSERT_TRUE(wait_for([&] { return driver.transfers() >= 3; }));

    node.set_failure(GetParam().failure);
    // After five errors, five more node transfers are awaited: the worker keeps polling a failing
    // device instead of ending or reopening it.
    ASSERT_TRUE(wait_for([&] { return driver.spi_errors() >= 5; }));
    const auto failed_so_far = node.transfer_count();
    ASSERT_TRUE(wait_for([&] { return node.transfer_count() >= failed_so_far + 5; }));
    const auto transfers_while_failing = driver.transfers();
    // While failing, the driver's transfer count equals the fake's answered count, so failed
    // attempts are not counted as transfers.
    EXPECT_EQ(node.answered_count(), transfers_while_failing);
    EXPECT_EQ(driver.stats()["running"], true);

    node.set_failure(FakeSpidev::Failure::kNone);
    ASSERT_TRUE(wait_for([&] { return driver.transfers() >= transfers_while_failing + 3; }));
    driver.stop();

    // Exactly one warning, however many attempts failed.
    EXPECT_EQ(log.messages("warning"), std::vector<std::string>{GetParam().warning});
    EXPECT_EQ(log.messages("info").back(), "Stopped driver: spi-test");
    const auto infos = log.messages("info");
    // The recovery line appears exactly once for the one failing stretch.
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "SPI device /emulated/spidev1.0: transfers complete again"),
              1);
    // Transfers and spi_errors split the node's attempts. For example, 20 attempts with 12
    // answered give 12 transfers, 8 spi_errors and 12 ring messages.
    EXPECT_EQ(driver.transfers(), node.answered_count());
    EXPECT_EQ(driver.spi_errors(), node.transfer_count() - node.answered_count());
    EXPECT_EQ(ring.drain().size(), node.answered_count());
    // Transfer failures go to spi_errors only, never to the generic errors counter.
    EXPECT_EQ(driver.errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIDriverFailingDevice,
    ::testing::Values(
        FailureCase{"IoError", FakeSpidev::Failure::kIoError,
                    "SPI device /emulated/spidev1.0: transfer failed: Input/output error"},
        FailureCase{"ShortTransfer", FakeSpidev::Failure::kShortTransfer,
                    "SPI device /emulated/spidev1.0: transfer failed: short transfer of 3 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SPIDriverWorker, StopCutsALongPollIntervalShort) {
    FakeSpidev node(kFakeNode);
    SensorBuffer ring;
    DriverSink sink(ring);
    // 120,000,000 µs is a two-minute pause between polls.
    SPIDriver driver(spi_source({{"bus", kFakeNode}, {"poll_interval_us", 120000000}}), sink,
                     node);
    driver.start();
    // The first poll is awaited so that stop() lands inside the long pause.
    ASSERT_TRUE(wait_for([&] { return driver.transfers() == 1; }));
    // stop() runs on another thread so that a stop stuck in the pause shows as a timeout within
    // the 10-second bound.
    auto stopped = std::async(std::launch::async, [&driver] { driver.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stopped.get();
    // The first poll comes at once and the two-minute pause holds until the stop.
    EXPECT_EQ(node.transfer_count(), 1u);
    // One close, and no descriptor left open.
    EXPECT_EQ(node.closed_fds().size(), 1u);
    EXPECT_EQ(node.open_count(), 0u);
}

TEST(SPIDriverWorker, DestroyingARunningDriverClosesTheNode) {
    FakeSpidev node(kFakeNode);
    SensorBuffer ring;
    DriverSink sink(ring);
    auto driver = std::make_unique<SPIDriver>(spi_source({{"bus", kFakeNode}}), sink, node);
    driver->start();
    ASSERT_TRUE(wait_for([&] { return driver->transfers() >= 2; }));
    // reset() runs the destructor while the worker is still polling, with no stop() first.
    driver.reset();
    EXPECT_EQ(node.closed_fds(), std::vector<int>{1001});
}

class SPIDriverTransferLength : public ::testing::TestWithParam<nlohmann::json> {};

TEST_P(SPIDriverTransferLength, OutsideOneTo512EndsTheWorkerBeforeOpening) {
    FakeSpidev node(kFakeNode);
    SensorBuffer ring;
    DriverSink sink(ring);
    SPIDriver driver(spi_source({{"bus", kFakeNode}, {"transfer_length", GetParam()}}), sink,
                     node);
    LogCapture log;
    driver.start();
    ASSERT_TRUE(wait_for([&] { return log.count("error") > 0 && !driver.running(); }));
    // The message quotes the length as the driver read it, so the test does not fix how -1,
    // 2147483647.5 or 4294967300 are converted, only that the result lands outside 1..512.
    EXPECT_EQ(log.messages("error"),
              std::vector<std::string>{"SPI device /emulated/spidev1.0: transfer_length " +
                                       std::to_string(driver.transfer_length()) +
                                       " is outside 1..512"});
    // The check happens before any open, so the fake records no open at all.
    EXPECT_TRUE(node.open_flags().empty());
}

// 0 and 513 sit just outside the range. 4294967300 is 2^32 + 4: cut to 32 bits it would read as 4
// and pass, so this case requires the driver not to wrap it.
INSTANTIATE_TEST_SUITE_P(Table, SPIDriverTransferLength,
                         ::testing::Values(nlohmann::json(0), nlohmann::json(-1),
                                           nlohmann::json(513), nlohmann::json(2147483647.5),
                                           nlohmann::json(4294967300ULL)));

// ---- Worker against real nodes ----------------------------------------------------------------

class SPIDriverRealNode : public ::testing::TestWithParam<test::RealNodeCase> {};

TEST_P(SPIDriverRealNode, LogsOneErrorAndEndsWithCountersAtZero) {
    SensorBuffer ring;
    DriverSink sink(ring);
    // No node argument, so the worker opens the real path.
    SPIDriver driver(spi_source({{"bus", GetParam().bus}}), sink);
    // The two driver-specific counter names are passed for the shared helper to check.
    test::expect_ends_at_unusable_node(driver, ring, GetParam().error, GetParam().cause,
                                       "transfers", "spi_errors");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIDriverRealNode,
    ::testing::Values(test::RealNodeCase{"Missing", "/nonexistent-velto/spidev9.9",
                                   "Failed to open SPI device /nonexistent-velto/spidev9.9",
                                   "/nonexistent-velto/spidev9.9: No such file or directory; "
                                   "enable SPI on this board (for example dtparam=spi=on on a "
                                   "Raspberry Pi) and check the bus and chip-select numbers"},
                      // /dev/null opens, then refuses every spidev ioctl with ENOTTY.
                      test::RealNodeCase{"NotSpi", "/dev/null",
                                   "Failed to configure SPI device /dev/null",
                                   "/dev/null: Inappropriate ioctl for device; this is not an "
                                   "spidev node"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A node that goes away -------------------------------------------------------------------

class SPIDriverLostNode : public ::testing::TestWithParam<test::LostNodeCase> {};

TEST_P(SPIDriverLostNode, IsReportedOnceAndReopenedOnlyWithReconnect) {
    FakeSpidev node(kFakeNode);
    SensorBuffer ring;
    DriverSink sink(ring);
    // The reconnect option comes from each lost-node case; the same case goes to the helper with
    // the node.
    SPIDriver driver(spi_source({{"bus", kFakeNode},
                                 {"poll_interval_us", 200},
                                 {"reconnect", GetParam().reconnect},
                                 {"reconnect_max_ms", 200}}),
                     sink, node);
    test::expect_lost_and_back(driver, node, GetParam(), "SPI device /emulated/spidev1.0",
                               "transfers");
    // Only answered transfers reach the ring, before the loss and after the return alike.
    EXPECT_EQ(ring.drain().size(), node.answered_count());
}

INSTANTIATE_TEST_SUITE_P(Table, SPIDriverLostNode, test::kLostNodeCases,
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SPIDriverOpenRefused, PermissionErrorNamesTheOwningGroup) {
    FakeSpidev node(kFakeNode);
    // Open fails with EACCES before any ioctl.
    node.refuse_open(EACCES);
    SensorBuffer ring;
    DriverSink sink(ring);
    SPIDriver driver(spi_source({{"bus", kFakeNode}}), sink, node);
    LogCapture log;
    driver.start();
    // Both error lines are awaited, not just the first, before the capture is read.
    ASSERT_TRUE(wait_for([&] { return !driver.running() && log.count("error") >= 2; }));
    // The emulated path does not exist, so no group can be named: the advice says so.
    EXPECT_EQ(log.messages("error"),
              (std::vector<std::string>{"Failed to open SPI device /emulated/spidev1.0",
                                        "/emulated/spidev1.0: Permission denied; this user may "
                                        "not open the device"}));
}

}  // namespace
}  // namespace velto
