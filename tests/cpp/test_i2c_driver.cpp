// I2CDriver: option reading (defaults, wrapping, the JSON library's type errors) and the Linux
// worker, run against an i2c-dev bus emulated at the ioctl boundary and against real nodes that
// are missing or are not I2C buses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sensor_buffer.hpp"
#include "drivers/i2c_driver.hpp"
#include "fake_i2c_bus.hpp"
#include "device_node_checks.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using test::FakeI2cBus;
using test::LogCapture;
using test::wait_for;

// Passed both to the emulated bus and as the driver's bus option, so it shows up in every expected
// log line below; changing it means changing those strings too.
constexpr const char* kFakeBus = "/emulated/i2c-3";

// Fixes the id and protocol that the stats checks and the per-message source_id and protocol
// checks expect. The caller's options are moved in unchanged, so each test's JSON is exactly what
// the driver reads.
SourceConfig i2c_source(nlohmann::json options) {
    SourceConfig config;
    config.id = "i2c-test";
    config.protocol = "i2c";
    config.options = std::move(options);
    return config;
}

// ---- Options ---------------------------------------------------------------------------------

TEST(I2CDriverOptions, EmptyOptionsGiveTheDefaults) {
    // The ring only backs the sink here; no worker runs, so nothing is ever written to it.
    SensorBuffer ring;
    DriverSink sink(ring);
    const I2CDriver driver(i2c_source(nlohmann::json::object()), sink);
    EXPECT_EQ(driver.bus(), "/dev/i2c-1");
    // 104 is 0x68, the same address the Defaults read case expects on the wire.
    EXPECT_EQ(driver.device_address(), 104);
    EXPECT_EQ(driver.register_address(), 0);
    EXPECT_EQ(driver.read_length(), 6);
    EXPECT_EQ(driver.poll_interval_us(), 10000u);
    EXPECT_EQ(driver.sensor_type(), "generic");
    // The whole stats object is compared, so adding or renaming a stats field breaks this test.
    // Before start the state is "opening" and every counter is zero.
    EXPECT_EQ(driver.stats(), nlohmann::json::parse(R"({"source_id":"i2c-test","protocol":"i2c",
        "running":false,"messages_sent":0,"errors":0,"state":"opening","last_error":"","reconnects":0,"payloads_cut":0,"bus":"/dev/i2c-1","device_address":104,
        "reads":0,"i2c_errors":0})"));
}

TEST(I2CDriverOptions, StringsAreTakenAsGiven) {
    SensorBuffer ring;
    DriverSink sink(ring);
    // The sensor type passes through unchanged; it is not checked against a known list here.
    const I2CDriver driver(i2c_source({{"bus", "/dev/i2c-7"}, {"sensor_type", "mpu6050"}}),
                           sink);
    EXPECT_EQ(driver.bus(), "/dev/i2c-7");
    EXPECT_EQ(driver.sensor_type(), "mpu6050");
    EXPECT_EQ(driver.stats()["bus"], "/dev/i2c-7");
}

// ---- Worker against the emulated bus -----------------------------------------------------------

struct ReadCase {
    const char* name;
    nlohmann::json options;  // merged over bus and poll interval
    // The address expected on the wire, which can differ from the option. WrappedAddressOneByte
    // gives 300 and expects 44 (300 mod 256), and gives register -1 and expects 0xFF.
    std::uint16_t address;
    std::uint8_t reg;
    std::uint16_t length;
};
// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class I2CDriverRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(I2CDriverRead, WritesTheRegisterThenReadsWithARepeatedStart) {
    const ReadCase& c = GetParam();
    FakeI2cBus bus(kFakeBus);
    bus.attach(c.address);
    SensorBuffer ring;
    DriverSink sink(ring);
    nlohmann::json options = c.options;
    // Options in the case are merged under these two overrides, so every case talks to the fake
    // bus. At 200 microseconds per poll, five reads arrive quickly.
    options["bus"] = kFakeBus;
    options["poll_interval_us"] = 200;
    // The third argument swaps the real ioctl calls for the fake bus; the real-node tests below
    // leave it out.
    I2CDriver driver(i2c_source(options), sink, bus);
    {
        // Scoped so that only the logs from start to stop are checked for errors and warnings.
        LogCapture log;
        driver.start();
        ASSERT_TRUE(wait_for([&] { return driver.reads() >= 5; }));
        EXPECT_EQ(driver.stats()["running"], true);
        // Stopping before inspecting the fake means its transaction list no longer grows while the
        // loops below walk it.
        driver.stop();
        EXPECT_TRUE(log.messages("error").empty());
        EXPECT_TRUE(log.messages("warning").empty());
    }

    EXPECT_EQ(bus.open_flags(), std::vector<int>{O_RDWR | O_CLOEXEC});
    // One capability query in total means the adapter is checked once per open, not before every
    // read.
    EXPECT_EQ(bus.function_queries(), 1u);
    const auto transactions = bus.transactions();
    for (const auto& segments : transactions) {
        // Each poll must be one combined transfer: a one-byte write of the register, then a read
        // flagged I2C_M_RD. Two separate transfers would fail this check.
        ASSERT_EQ(segments.size(), 2u);
        EXPECT_EQ(segments[0].addr, c.address);
        EXPECT_EQ(segments[0].flags, 0);
        EXPECT_EQ(segments[0].len, 1);
        EXPECT_EQ(segments[0].first_byte, c.reg);
        EXPECT_EQ(segments[1].addr, c.address);
        EXPECT_EQ(segments[1].flags, I2C_M_RD);
        EXPECT_EQ(segments[1].len, c.length);
    }
    // Exactly one descriptor is closed and none stay open, so stop releases the bus it opened.
    EXPECT_EQ(bus.closed_fds(), std::vector<int>{2001});
    EXPECT_EQ(bus.open_count(), 0u);

    // Every transaction succeeded and became exactly one message, so reads, transactions and ring
    // entries all match in count.
    EXPECT_EQ(driver.reads(), transactions.size());
    EXPECT_EQ(driver.i2c_errors(), 0u);
    const auto messages = ring.drain();
    ASSERT_EQ(messages.size(), transactions.size());
    for (std::size_t n = 0; n < messages.size(); ++n) {
        EXPECT_EQ(messages[n].source_id_text(), "i2c-test");
        EXPECT_EQ(messages[n].protocol_text(), "i2c");
        ASSERT_EQ(messages[n].payload_size, c.length);
        for (std::size_t i = 0; i < c.length; ++i) {
            // Byte i of message n must be the fake's value for poll n at register (reg + i) mod
            // 256. This proves the bytes are copied in order and that a read starting at 0xF7 or
            // 0xFF runs on past the end of the register space.
            ASSERT_EQ(messages[n].payload[i], FakeI2cBus::register_value(n, (c.reg + i) % 256))
                << n << "/" << i;
        }
    }
    const auto stats = driver.stats();
    // Stats report the address actually used, so the 300 case expects 44 here.
    EXPECT_EQ(stats["device_address"], c.address);
    EXPECT_EQ(stats["messages_sent"], messages.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, I2CDriverRead,
    ::testing::Values(
        ReadCase{"Defaults", nlohmann::json::object(), 0x68, 0, 6},
        // Other sensor types are read the generic way for now.
        ReadCase{"SensorTypeReadAsGeneric",
                 {{"sensor_type", "bme280"}, {"device_address", 0x76}, {"register_address", 0xF7},
                  {"read_length", 8}},
                 0x76, 0xF7, 8},
        ReadCase{"WrappedAddressOneByte",
                 {{"device_address", 300}, {"register_address", -1}, {"read_length", 1}}, 44,
                 0xFF, 1},
        ReadCase{"LongestRead", {{"device_address", 0x7F}, {"read_length", 512}}, 0x7F, 0, 512}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake has a device at 0x50 but the driver asks 0x51, which is 81 in the expected warning.
TEST(I2CDriverWorker, AnAbsentDeviceIsPolledOnWithErrorsCounted) {
    FakeI2cBus bus(kFakeBus);
    bus.attach(0x50);
    SensorBuffer ring;
    DriverSink sink(ring);
    I2CDriver driver(i2c_source({{"bus", kFakeBus}, {"device_address", 0x51},
                                 {"poll_interval_us", 200}}),
                     sink, bus);
    LogCapture log;
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.i2c_errors() >= 5; }));
    EXPECT_EQ(driver.stats()["running"], true);
    driver.stop();
    // Only one warning is logged although at least five reads failed; repeated failures of the
    // same kind stay quiet.
    EXPECT_EQ(log.messages("warning"),
              std::vector<std::string>{"I2C bus /emulated/i2c-3: read of device 81 failed: "
                                       "No such device or address"});
    EXPECT_EQ(driver.reads(), 0u);
    // Every transaction sent to the bus failed and was counted, with nothing lost or
    // double-counted.
    EXPECT_EQ(driver.i2c_errors(), bus.transaction_count());
    EXPECT_TRUE(ring.empty());
}

// A device really sits at 0xC8 on the fake, so the refusal must come from the driver. A zero
// transaction count confirms the kernel boundary was never reached.
TEST(I2CDriverWorker, AnAddressAbove0x7FIsRefusedBeforeTheKernelSeesIt) {
    FakeI2cBus bus(kFakeBus);
    bus.attach(0xC8);
    SensorBuffer ring;
    DriverSink sink(ring);
    I2CDriver driver(i2c_source({{"bus", kFakeBus}, {"device_address", 0xC8},
                                 {"poll_interval_us", 200}}),
                     sink, bus);
    LogCapture log;
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.i2c_errors() >= 5; }));
    driver.stop();
    EXPECT_EQ(bus.transaction_count(), 0u);
    // The bus is still opened and later closed once; only the transfers are refused.
    EXPECT_EQ(bus.closed_fds().size(), 1u);
    EXPECT_EQ(driver.reads(), 0u);
    EXPECT_EQ(log.messages("warning"),
              std::vector<std::string>{
                  "I2C bus /emulated/i2c-3: read of device 200 failed: device address 200 is "
                  "above 0x7F"});
}

TEST(I2CDriverWorker, ADeviceThatStopsAnsweringIsPolledOnUntilItReturns) {
    FakeI2cBus bus(kFakeBus);
    bus.attach(0x68);
    SensorBuffer ring;
    DriverSink sink(ring);
    I2CDriver driver(i2c_source({{"bus", kFakeBus}, {"poll_interval_us", 200}}), sink, bus);
    LogCapture log;
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.reads() >= 3; }));

    // The device goes silent while the bus stays open.
    bus.set_answering(false);
    ASSERT_TRUE(wait_for([&] { return driver.i2c_errors() >= 5; }));
    const auto tried = bus.transaction_count();
    // Waiting for five more transactions after the errors proves polling continues at full rate
    // during the silence.
    ASSERT_TRUE(wait_for([&] { return bus.transaction_count() >= tried + 5; }));
    const auto reads_while_silent = driver.reads();
    // A device that does not answer is not a lost bus: the driver reads on, counting.
    EXPECT_EQ(driver.stats()["state"], "reading");
    EXPECT_EQ(driver.stats()["last_error"], "");

    bus.set_answering(true);
    ASSERT_TRUE(wait_for([&] { return driver.reads() >= reads_while_silent + 3; }));
    driver.stop();

    // One warning covers the whole silent stretch, and one info line marks its end.
    EXPECT_EQ(log.messages("warning").size(), 1u);
    EXPECT_TRUE(log.messages("error").empty());
    const auto infos = log.messages("info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "I2C bus /emulated/i2c-3: device 104 answers again"),
              1);
    // Each transaction ends either as a read or as an error, never both and never neither.
    EXPECT_EQ(driver.reads() + driver.i2c_errors(), bus.transaction_count());
    EXPECT_GE(driver.i2c_errors(), 5u);
    const auto messages = ring.drain();
    ASSERT_EQ(messages.size(), driver.reads());
    // The completed reads carry the device's bytes in order, across the silent stretch.
    for (std::size_t n = 0; n < messages.size(); ++n) {
        ASSERT_EQ(messages[n].payload[0], FakeI2cBus::register_value(n, 0)) << n;
    }
}

TEST(I2CDriverWorker, StopCutsALongPollIntervalShort) {
    FakeI2cBus bus(kFakeBus);
    bus.attach(0x68);
    SensorBuffer ring;
    DriverSink sink(ring);
    // 120000000 microseconds is two minutes between polls.
    I2CDriver driver(i2c_source({{"bus", kFakeBus}, {"poll_interval_us", 120000000}}), sink, bus);
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.reads() == 1; }));
    // Stop runs on its own thread so the test can check it returns within ten seconds instead of
    // sleeping out the interval.
    auto stopped = std::async(std::launch::async, [&driver] { driver.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stopped.get();
    // The first poll comes at once and the two-minute pause holds until the stop.
    EXPECT_EQ(bus.transaction_count(), 1u);
    EXPECT_EQ(bus.closed_fds().size(), 1u);
    EXPECT_EQ(bus.open_count(), 0u);
}

TEST(I2CDriverWorker, AnAdapterWithoutPlainI2CTransfersEndsTheWorker) {
    // The adapter advertises only this SMBus capability, so its query lacks plain I2C transfers.
    FakeI2cBus bus(kFakeBus, I2C_FUNC_SMBUS_BYTE_DATA);
    bus.attach(0x68);
    SensorBuffer ring;
    DriverSink sink(ring);
    I2CDriver driver(i2c_source({{"bus", kFakeBus}}), sink, bus);
    LogCapture log;
    driver.start();
    // The worker must close the bus and stop by itself; the test never calls stop.
    ASSERT_TRUE(wait_for([&] { return !bus.closed_fds().empty() && !driver.running(); }));
    // Two error lines are expected, a summary and its cause, with the cause naming the adapter's
    // SMBus-only support.
    EXPECT_EQ(log.messages("error"),
              (std::vector<std::string>{
                  "I2C bus /emulated/i2c-3 does not support combined I2C transfers",
                  "/emulated/i2c-3: the adapter offers SMBus transfers only, not combined I2C "
                  "transfers"}));
    EXPECT_EQ(bus.transaction_count(), 0u);
    EXPECT_EQ(driver.i2c_errors(), 0u);
}

class I2CDriverReadLength : public ::testing::TestWithParam<int> {};

// The length is checked before the bus is opened. Empty open_flags shows the device was never
// touched for a bad length.
TEST_P(I2CDriverReadLength, OutsideOneTo512EndsTheWorkerBeforeOpening) {
    FakeI2cBus bus(kFakeBus);
    bus.attach(0x68);
    SensorBuffer ring;
    DriverSink sink(ring);
    I2CDriver driver(i2c_source({{"bus", kFakeBus}, {"read_length", GetParam()}}), sink, bus);
    LogCapture log;
    driver.start();
    ASSERT_TRUE(wait_for([&] { return log.count("error") > 0 && !driver.running(); }));
    EXPECT_EQ(log.messages("error"),
              std::vector<std::string>{"I2C bus /emulated/i2c-3: read_length " +
                                       std::to_string(GetParam()) + " is outside 1..512"});
    EXPECT_TRUE(bus.open_flags().empty());
    EXPECT_EQ(driver.i2c_errors(), 0u);
}

// 0 and 513 sit just outside 1..512; -1 and -2147483647 cover negative values down near the int
// minimum.
INSTANTIATE_TEST_SUITE_P(Table, I2CDriverReadLength, ::testing::Values(0, -1, 513, -2147483647));

// ---- Worker against real nodes ----------------------------------------------------------------

class I2CDriverRealNode : public ::testing::TestWithParam<test::RealNodeCase> {};

TEST_P(I2CDriverRealNode, LogsOneErrorAndEndsWithCountersAtZero) {
    SensorBuffer ring;
    DriverSink sink(ring);
    // No fake bus is passed, so the driver makes real open and ioctl calls on the given path.
    I2CDriver driver(i2c_source({{"bus", GetParam().bus}}), sink);
    test::expect_ends_at_unusable_node(driver, ring, GetParam().error, GetParam().cause,
                                       "reads", "i2c_errors");
}

INSTANTIATE_TEST_SUITE_P(
    Table, I2CDriverRealNode,
    ::testing::Values(test::RealNodeCase{"Missing", "/nonexistent-velto/i2c-9",
                                   "Failed to open I2C bus /nonexistent-velto/i2c-9",
                                   "/nonexistent-velto/i2c-9: No such file or directory; enable "
                                   "I2C on this board (for example dtparam=i2c_arm=on on a "
                                   "Raspberry Pi), load i2c-dev and check the bus number"},
                      // /dev/null opens, then answers I2C_FUNCS with ENOTTY.
                      test::RealNodeCase{"NotI2c", "/dev/null",
                                   "I2C bus /dev/null does not support combined I2C transfers",
                                   "/dev/null: Inappropriate ioctl for device; this is not an "
                                   "i2c-dev bus node"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A bus that goes away --------------------------------------------------------------------

class I2CDriverLostBus : public ::testing::TestWithParam<test::LostNodeCase> {};

TEST_P(I2CDriverLostBus, IsReportedOnceAndReopenedOnlyWithReconnect) {
    FakeI2cBus bus(kFakeBus);
    bus.attach(0x68);
    SensorBuffer ring;
    DriverSink sink(ring);
    // A short reconnect_max_ms keeps reconnect attempts fast enough for the test. The reconnect
    // flag comes from each lost-node case.
    I2CDriver driver(i2c_source({{"bus", kFakeBus},
                                 {"poll_interval_us", 200},
                                 {"reconnect", GetParam().reconnect},
                                 {"reconnect_max_ms", 200}}),
                     sink, bus);
    test::expect_lost_and_back(driver, bus, GetParam(), "I2C bus /emulated/i2c-3", "reads");
    // The one read that met the vanished bus.
    EXPECT_EQ(driver.i2c_errors(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, I2CDriverLostBus, test::kLostNodeCases,
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
