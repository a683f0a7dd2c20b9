// Driver base: start/stop protocol and its log lines, crash handling, statistics, the message
// publish() builds, and several drivers feeding one ring while a consumer drains it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "drivers/driver.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

using test::wait_for;

// Only id and protocol are set; every other SourceConfig field keeps its default, so no test here
// depends on a device.
SourceConfig config_for(std::string id, std::string protocol = "test") {
    SourceConfig config;
    config.id = std::move(id);
    config.protocol = std::move(protocol);
    return config;
}

// Behaviours of run() for the scenarios below.
enum class Body { kReturn, kThrowStd, kThrowOther, kUntilStop, kPublish };

// Each Body value picks what run() does. The destructor calls stop() itself because body_ and
// readings_ are destroyed before the base destructor runs, and a worker still inside run() would
// read them after that.
class TestDriver final : public Driver {
public:
    TestDriver(const SourceConfig& config, DriverSink& sink, Body body,
               std::vector<std::string> readings = {})
        : Driver(config, sink), body_(body), readings_(std::move(readings)) {}
    ~TestDriver() override { stop(); }

    // Counts entries into run(), so tests can show that a crashed, ended or twice-started driver
    // is never run again.
    std::atomic<int> runs{0};
    // Set only after every publish() call has returned, so tests wait on this flag instead of
    // guessing a delay.
    std::atomic<bool> published_all{false};

protected:
    void run() override {
        runs.fetch_add(1);
        switch (body_) {
            case Body::kReturn:
                return;
            case Body::kThrowStd:
                throw std::runtime_error("sensor on fire");
            case Body::kThrowOther:
                throw 42;
            case Body::kPublish:
                // Readings go out in vector order. kPublish then falls through to the stop wait,
                // so the driver still reports running while the test reads its stats.
                for (const auto& reading : readings_) publish(reading.data(), reading.size());
                published_all.store(true);
                [[fallthrough]];
            case Body::kUntilStop:
                while (!stop_requested()) std::this_thread::sleep_for(1ms);
                return;
        }
    }

private:
    const Body body_;
    const std::vector<std::string> readings_;
};

// ring_ is declared before sink_, so the ring exists when sink_ binds to *ring_; reversing the two
// members would bind the sink to a ring not yet built.
class DriverTest : public testing::Test {
protected:
    std::unique_ptr<SensorBuffer> ring_ = std::make_unique<SensorBuffer>();
    DriverSink sink_{*ring_};
};

// Neither of the two explicit stops nor the destructor's stop may start run() or write a line when
// no worker was ever started.
TEST_F(DriverTest, StopBeforeStartDoesNothingAndLogsNothing) {
    test::LogCapture capture;
    {
        TestDriver driver(config_for("idle"), sink_, Body::kUntilStop);
        driver.stop();
        driver.stop();
        EXPECT_EQ(driver.runs.load(), 0);
        EXPECT_FALSE(driver.running());
    }
    EXPECT_TRUE(capture.lines().empty());
}

// Exactly three lines are expected. The second stop() and the destructor's stop() add nothing, so
// one stop sequence logs once however often stop is called.
TEST_F(DriverTest, StartAndStopLogTheirLinesOnce) {
    test::LogCapture capture;
    {
        TestDriver driver(config_for("temp", "serial"), sink_, Body::kUntilStop);
        driver.start();
        ASSERT_TRUE(wait_for([&] { return driver.running(); }));
        driver.stop();
        EXPECT_FALSE(driver.running());
        driver.stop();  // the second stop does nothing
    }
    const std::vector<test::LogLine> expected{{"info", "Started driver: temp (serial)"},
                                              {"info", "Stopping driver: temp"},
                                              {"info", "Stopped driver: temp"}};
    EXPECT_EQ(capture.lines(), expected);
}

// When run() returns by itself, the driver ends with no error and no stop lines, and the later
// stop() only joins the thread.
TEST_F(DriverTest, RunThatReturnsAtOnceEndsQuietly) {
    test::LogCapture capture;
    TestDriver driver(config_for("brief"), sink_, Body::kReturn);
    driver.start();
    // Both conditions are needed: running() is also false before the worker first enters run().
    ASSERT_TRUE(wait_for([&] { return driver.runs.load() == 1 && !driver.running(); }));
    EXPECT_EQ(driver.stats()["running"], false);
    driver.stop();  // joins the ended worker without a line
    EXPECT_EQ(driver.errors(), 0u);
    const std::vector<test::LogLine> expected{{"info", "Started driver: brief (test)"}};
    EXPECT_EQ(capture.lines(), expected);
}

// name becomes the test-name suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P.
struct CrashCase {
    std::string name;
    Body body;
    std::string cause;
};

class DriverCrash : public DriverTest, public testing::WithParamInterface<CrashCase> {};

// One driver throws while another keeps running on the same sink. The crash must count one error,
// leave state "ended" with the cause in last_error, and log a single error line without touching
// the healthy driver.
TEST_P(DriverCrash, IsLoggedCountedAndEndsThatDriverOnly) {
    test::LogCapture capture;
    TestDriver crashing(config_for("bad"), sink_, GetParam().body);
    TestDriver healthy(config_for("good"), sink_, Body::kUntilStop);
    healthy.start();
    crashing.start();
    ASSERT_TRUE(wait_for([&] { return crashing.errors() == 1 && !crashing.running(); }));
    EXPECT_TRUE(wait_for([&] { return healthy.running(); }));
    const auto stats = crashing.stats();
    EXPECT_EQ(stats["errors"], 1u);
    EXPECT_EQ(stats["running"], false);
    EXPECT_EQ(stats["state"], "ended");
    EXPECT_EQ(stats["last_error"], GetParam().cause);
    crashing.stop();
    healthy.stop();
    EXPECT_EQ(healthy.errors(), 0u);
    EXPECT_EQ(crashing.runs.load(), 1);  // not restarted
    const auto errors = capture.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Driver bad crashed: " + GetParam().cause);
}

// A std::exception reports its what() text. Anything else, here the int 42, is reported as
// "unknown exception".
INSTANTIATE_TEST_SUITE_P(
    Causes, DriverCrash,
    testing::Values(CrashCase{"StandardException", Body::kThrowStd, "sensor on fire"},
                    CrashCase{"OtherException", Body::kThrowOther, "unknown exception"}),
    [](const auto& info) { return info.param.name; });

// A second start() while the worker runs only logs one warning; runs stays 1, so no second worker
// is created.
TEST_F(DriverTest, StartWhileRunningOnlyWarns) {
    test::LogCapture capture;
    TestDriver driver(config_for("twice"), sink_, Body::kUntilStop);
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.running(); }));
    driver.start();
    driver.stop();
    EXPECT_EQ(driver.runs.load(), 1);
    const auto warnings = capture.messages("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Driver twice already running");
}

// A worker whose run() has returned but has not yet been joined still counts as running for
// start(). The capture begins after the first start, so only the warning line is checked.
TEST_F(DriverTest, StartOfAnEndedButUnjoinedWorkerWarnsAndKeepsIt) {
    TestDriver driver(config_for("ended"), sink_, Body::kReturn);
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.runs.load() == 1 && !driver.running(); }));
    test::LogCapture capture;
    driver.start();
    EXPECT_EQ(capture.messages("warning"),
              std::vector<std::string>{"Driver ended already running"});
    driver.stop();
    EXPECT_EQ(driver.runs.load(), 1);
}

// The JSON must equal this object exactly, so adding or renaming a base statistic breaks the test.
// messages_sent must also be stored as an unsigned number.
TEST_F(DriverTest, StatsHoldExactlyTheBaseMembers) {
    TestDriver driver(config_for("s"), sink_, Body::kPublish, {"x", "y"});
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.published_all.load(); }));
    const auto stats = driver.stats();
    // A driver without a device never leaves "opening" while it runs.
    const nlohmann::json expected{{"source_id", "s"},     {"protocol", "test"},
                                  {"running", true},      {"messages_sent", 2},
                                  {"errors", 0},          {"state", "opening"},
                                  {"last_error", ""},     {"reconnects", 0},
                                  {"payloads_cut", 0}};
    EXPECT_EQ(stats, expected);
    EXPECT_TRUE(stats["messages_sent"].is_number_unsigned());
    driver.stop();
}

// A 64-character id must fit a field that keeps 63 characters plus a terminating zero. A 600-byte
// reading is cut to 512 bytes and counted in payloads_cut. An empty reading gives payload_size 0.
TEST_F(DriverTest, PublishBuildsTheMessage) {
    const std::string long_id(64, 'i');
    const std::string reading(600, 'r');
    TestDriver driver(config_for(long_id, "serial"), sink_, Body::kPublish,
                      {reading, "", "short"});
    const auto before = std::chrono::system_clock::now();
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.published_all.load(); }));
    driver.stop();
    // The bounds bracket the whole run: before is taken ahead of start() and after once stop() has
    // returned, both as seconds since the epoch.
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double start =
        std::chrono::duration<double>(before.time_since_epoch()).count();

    const auto messages = ring_->drain();
    ASSERT_EQ(messages.size(), 3u);
    const SensorMessage& first = messages[0];
    EXPECT_EQ(first.source_id_text(), long_id.substr(0, 63));
    EXPECT_EQ(first.source_id[63], '\0');
    EXPECT_EQ(first.protocol_text(), "serial");
    EXPECT_GE(first.timestamp, start);
    EXPECT_LE(first.timestamp, after);
    // A whole-second timestamp would mean the clock was truncated to seconds; a true reading lands
    // exactly on a second only rarely.
    EXPECT_NE(first.timestamp, static_cast<double>(static_cast<long long>(first.timestamp)))
        << "the fraction of a second is kept (fails once in a million runs at most)";
    EXPECT_EQ(first.payload_size, 512u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.payload), 512), reading.substr(0, 512));
    EXPECT_EQ(messages[1].payload_size, 0u);
    EXPECT_EQ(messages[2].payload_size, 5u);
    EXPECT_EQ(driver.payloads_cut(), 1u);
    // Bytes past the reading are zero, although a longer reading came before: nothing of an
    // earlier message shows through.
    for (std::size_t i = 0; i < SensorMessage::kPayloadCapacity; ++i) {
        ASSERT_EQ(messages[1].payload[i], 0) << i;
        if (i >= 5) {
            ASSERT_EQ(messages[2].payload[i], 0) << i;
        }
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(messages[2].payload), 5), "short");
    // Every message carries the same cut id and protocol, not just the first.
    for (const auto& message : messages) {
        EXPECT_EQ(message.source_id_text(), long_id.substr(0, 63));
        EXPECT_EQ(message.protocol_text(), "serial");
    }
    // The id is whole in the statistics and the log lines.
    EXPECT_EQ(driver.stats()["source_id"], long_id);
}

// The id holds a zero byte at index 2. The copy must stop there, giving "ab", and fill the rest of
// source_id with zeros up to kSourceIdSize.
TEST_F(DriverTest, IdCopyStopsAtAZeroByte) {
    const std::string id("ab\0cd", 5);
    TestDriver driver(config_for(id), sink_, Body::kPublish, {"x"});
    driver.start();
    ASSERT_TRUE(wait_for([&] { return driver.published_all.load(); }));
    driver.stop();
    const auto messages = ring_->drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].source_id_text(), "ab");
    for (std::size_t i = 2; i < SensorMessage::kSourceIdSize; ++i) {
        ASSERT_EQ(messages[0].source_id[i], '\0') << i;
    }
}

// Nothing drains the ring, so it fills after kSlotCount - 1 messages. Each of the 5 extra
// publishes is refused and counted once as a driver error and once as a ring drop, while
// total_pushed counts all kSlotCount - 1 + 5 attempts.
TEST_F(DriverTest, FullRingCountsEachRefusedMessageAsAnError) {
    constexpr std::size_t kExtra = 5;
    std::vector<std::string> readings(SensorBuffer::kSlotCount - 1 + kExtra, "v");
    TestDriver driver(config_for("flood"), sink_, Body::kPublish, std::move(readings));
    driver.start();
    // A longer limit than the default, since thousands of publishes must finish first.
    ASSERT_TRUE(wait_for([&] { return driver.published_all.load(); }, 30s));
    driver.stop();
    EXPECT_EQ(driver.messages_sent(), SensorBuffer::kSlotCount - 1);
    EXPECT_EQ(driver.errors(), kExtra);
    EXPECT_EQ(ring_->total_dropped(), kExtra);
    EXPECT_EQ(ring_->total_pushed(), SensorBuffer::kSlotCount - 1 + kExtra);
}

// Several drivers publish into one ring while one consumer drains it. Without the drivers'
// producer lock, their pushes race on the ring's tail: ThreadSanitizer reports it, and torn or
// lost records show up in the checks below.
TEST(DriverSharedRing, ManyDriversOneRingLoseNothingButDropsAndKeepTheirOrder) {
    // Three drivers with 10000 readings each give 30000 push attempts on one ring.
    constexpr int kDrivers = 3;
    constexpr int kReadings = 10000;
    auto ring = std::make_unique<SensorBuffer>();
    DriverSink sink(*ring);

    std::vector<std::unique_ptr<TestDriver>> drivers;
    for (int d = 0; d < kDrivers; ++d) {
        std::vector<std::string> readings;
        readings.reserve(kReadings);
        for (int seq = 0; seq < kReadings; ++seq) {
            // Driver and sequence number, repeated to a length that varies with seq, so a torn
            // copy or a record of another driver is caught anywhere in the payload.
            const std::string stamp = std::to_string(d) + ":" + std::to_string(seq) + ";";
            // For d=1 and seq=7 the stamp is "1:7;" (4 bytes) and the target length is 20 + 7 =
            // 27, so 7 copies make 28 bytes. The longest reading is under 326 bytes, below the
            // 512-byte payload cut, so a payload must match its rebuilt text exactly.
            std::string reading;
            while (reading.size() < 20 + static_cast<std::size_t>(seq % 300)) reading += stamp;
            readings.push_back(std::move(reading));
        }
        drivers.push_back(std::make_unique<TestDriver>(config_for("d" + std::to_string(d)),
                                                       sink, Body::kPublish,
                                                       std::move(readings)));
    }

    std::atomic<bool> producers_done{false};
    std::vector<SensorMessage> received;
    // Drains keep going until the producers are done, bounded by 60 s so a stuck test still ends.
    std::thread consumer([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The flag is read before draining, so when it is true, that drain runs after every
            // publish has finished and nothing is left behind.
            const bool last = producers_done.load();
            ring->drain(received);
            if (last) break;
            std::this_thread::yield();
        }
    });
    for (auto& driver : drivers) driver->start();
    for (auto& driver : drivers) {
        ASSERT_TRUE(wait_for([&] { return driver->published_all.load(); }, 60s));
    }
    producers_done.store(true);
    consumer.join();
    // Drivers are stopped only after the consumer has joined. They sit in their stop loop and
    // publish nothing more, so received is final.
    for (auto& driver : drivers) driver->stop();

    std::uint64_t sent = 0;
    std::uint64_t refused = 0;
    for (auto& driver : drivers) {
        // Every reading is either sent or refused, never lost or counted twice.
        EXPECT_EQ(driver->messages_sent() + driver->errors(), std::uint64_t{kReadings});
        sent += driver->messages_sent();
        refused += driver->errors();
    }
    // total_pushed counts attempts, refused ones included. received must hold exactly the sent
    // messages.
    EXPECT_EQ(ring->total_pushed(), std::uint64_t{kDrivers} * kReadings);
    EXPECT_EQ(ring->total_dropped(), refused);
    EXPECT_EQ(received.size(), sent);

    // Keyed by source id and holding the last sequence number seen, so each driver's order is
    // checked on its own.
    std::map<std::string, int> last_seq;
    for (const auto& msg : received) {
        const std::string id(msg.source_id_text());
        ASSERT_EQ(id.size(), 2u);
        // Ids are "d0" to "d2", so the digit at index 1 is the driver number.
        const int driver = id[1] - '0';
        const auto payload = msg.payload_bytes();
        const std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
        const auto colon = text.find(':');
        const auto semi = text.find(';');
        ASSERT_NE(semi, std::string::npos);
        // The sequence number lies between the first ':' and the first ';'.
        const int seq = std::stoi(text.substr(colon + 1, semi - colon - 1));
        ASSERT_EQ(text.substr(0, colon), std::to_string(driver));
        const std::string stamp = text.substr(0, semi + 1);
        std::string rebuilt;
        while (rebuilt.size() < 20 + static_cast<std::size_t>(seq % 300)) rebuilt += stamp;
        // Rebuilding the full payload from its first stamp catches a record torn mid-copy or mixed
        // with another driver's bytes at any position.
        ASSERT_EQ(text, rebuilt) << "torn record from " << id;
        // The first record of a driver only sets its entry. Later ones must carry a strictly
        // larger number; gaps are allowed because refused readings never arrive.
        auto [it, fresh] = last_seq.try_emplace(id, seq);
        if (!fresh) {
            ASSERT_LT(it->second, seq) << "order of " << id << " broken";
            it->second = seq;
        }
    }
}

}  // namespace
}  // namespace velto
