// VeltoRuntime with real serial sources (pseudo-terminals written by the test) and real worker
// threads, so the sanitizer builds check the drivers' concurrent pushes against the drain.
// The region's content is tested elsewhere; here only each runtime's own "ipc_written" is read.
// Every runtime here names a region of its own, so no test touches a live runtime's "velto_shm".
#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/drain_loop.hpp"
#include "output/fd_output.hpp"
#include "output/view_feed.hpp"
#include "output/view_output.hpp"
#include "runtime/velto_runtime.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A pseudo-terminal whose slave plays the serial device; the test writes the master.
class Pty {
public:
    // Opens a master/slave pair and puts the slave in raw mode, so the line discipline neither
    // echoes nor translates the bytes the test writes. If openpty fails, both descriptors stay -1
    // and port_ stays empty, which the concurrency test checks before it relies on a port.
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        // ttyname gives the slave's device path, which the config hands to the serial driver as
        // its port.
        port_ = ::ttyname(slave_);
    }
    // Closes only the descriptors that openpty actually set, so a failed construction closes
    // nothing.
    ~Pty() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& port() const { return port_; }
    // Loops because a write to the master may take fewer bytes than asked; each pass resumes at
    // offset done. It returns false on the first failing write and leaves the rest of the data
    // unsent.
    bool write(const std::string& data) const {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::write(master_, data.data() + done, data.size() - done);
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string port_;
};

// A region name of the test's own, removed when the test ends.
class TestRegion {
public:
    // The pid separates test processes that run at the same time, and the static counter separates
    // regions within one process; for example, pid 4242 and the third region give
    // "velto_rt_test_4242_2".
    TestRegion() {
        static std::atomic<int> counter{0};
        name_ = "velto_rt_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    }
    // shm_unlink wants the name with a leading slash; it also runs when no region was ever
    // created, and its result is ignored.
    ~TestRegion() { ::shm_unlink(("/" + name_).c_str()); }
    TestRegion(const TestRegion&) = delete;
    TestRegion& operator=(const TestRegion&) = delete;
    const std::string& name() const { return name_; }
    // Looks under /dev/shm, where Linux keeps POSIX shared memory objects, to see whether the
    // runtime created the region.
    bool exists() const {
        struct stat st {};
        return ::stat(("/dev/shm/" + name_).c_str(), &st) == 0;
    }

private:
    std::string name_;
};

// Builds a config holding the region name and one serial source per pair, with the pty's slave
// path as its port; with no pairs, "sources" is an empty array.
std::string config_for(const TestRegion& region,
                       const std::vector<std::pair<std::string, const Pty*>>& sources = {}) {
    json list = json::array();
    for (const auto& [id, pty] : sources) {
        list.push_back({{"id", id}, {"protocol", "serial"}, {"options", {{"port", pty->port()}}}});
    }
    return json{{"shared_memory", region.name()}, {"sources", list}}.dump();
}

// Parses the stats text again on each call, so every report is a fresh snapshot.
json report(const VeltoRuntime& runtime) { return json::parse(runtime.get_stats()); }

// Polls until `done` holds or ten seconds pass.
template <typename Done>
bool eventually(Done done) {
    // done is checked before the deadline on each pass, so a condition that holds at once returns
    // true without sleeping; polls are 2 ms apart.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// An empty driver list counts as not running, so a runtime that built no drivers never satisfies a
// wait on this.
bool all_running(const VeltoRuntime& runtime) {
    const auto drivers = report(runtime)["drivers"];
    for (const auto& d : drivers) {
        if (!d["running"].get<bool>()) return false;
    }
    return !drivers.empty();
}

// The stats text is compared byte for byte: keys in alphabetical order, all counters zero and no
// drivers.
TEST(VeltoRuntime, NewRuntimeReportsTheEmptyText) {
    TestRegion region;
    VeltoRuntime runtime(json{{"shared_memory", region.name()}}.dump());
    EXPECT_EQ(runtime.get_stats(),
              R"({"buffer_size":0,"drivers":[],"ipc_written":0,"total_dropped":0,"total_pushed":0})");
    EXPECT_TRUE(runtime.get_messages().empty());
    EXPECT_EQ(runtime.driver_count(), 0u);
}

TEST(VeltoRuntime, ConcurrentSourcesArriveWholeAndInOrderWhileDrained) {
    constexpr int kPerSource = 2000;
    Pty a, b, c;
    // Only the first pty is checked; an empty port means openpty failed and no source could be
    // opened.
    ASSERT_FALSE(a.port().empty());
    TestRegion region;
    VeltoRuntime runtime(config_for(region, {{"a", &a}, {"b", &b}, {"c", &c}}));
    runtime.start();
    ASSERT_EQ(runtime.driver_count(), 3u);
    ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
    // The driver sets its port mode after running is set; give it a moment before data flows.
    std::this_thread::sleep_for(100ms);

    std::vector<std::thread> writers;
    // Each writer thread feeds its own pty, copying the id and pointer into its lambda, so the
    // three drivers push into the runtime at the same time while the test thread drains.
    for (const auto& source : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c}}) {
        writers.emplace_back([id = source.first, pty = source.second] {
            for (int i = 0; i < kPerSource; ++i) {
                pty->write(json{{"seq", i}, {"src", id}}.dump() + "\n");
            }
        });
    }
    // next[src] starts at 0 for an unseen source and must match each message's seq, so every
    // source's lines must arrive complete and in their own order; how the sources interleave is
    // not checked.
    std::map<std::string, int> next;
    std::size_t total = 0;
    // total accumulates across calls, so the test relies on each get_messages call returning only
    // messages it has not returned before; it ends at 3 × 2000 = 6000.
    const bool all_arrived = eventually([&] {
        for (const SensorMessage& msg : runtime.get_messages()) {
            const std::string payload(reinterpret_cast<const char*>(msg.payload), msg.payload_size);
            // A torn or merged line makes json::parse throw, which fails the test.
            const json parsed = json::parse(payload);
            const std::string src(msg.source_id_text());
            EXPECT_EQ(parsed["src"], src);
            EXPECT_EQ(parsed["seq"], next[src]++) << src;
            EXPECT_EQ(msg.protocol_text(), "serial");
            ++total;
        }
        return total == 3u * kPerSource;
    });
    // The writers are joined even after a timeout, before any assertion that could return early.
    for (auto& writer : writers) writer.join();
    EXPECT_TRUE(all_arrived) << total;
    const json stats = report(runtime);
    EXPECT_EQ(stats["total_pushed"], 3 * kPerSource);
    EXPECT_EQ(stats["total_dropped"], 0);
    // The shared memory counter is only bounded: at least one mirror write happened, and no more
    // than the number of messages drained.
    EXPECT_LE(stats["ipc_written"].get<std::uint64_t>(), total);
    EXPECT_GT(stats["ipc_written"].get<std::uint64_t>(), 0u);
    // After stop no drivers remain.
    runtime.stop();
    EXPECT_EQ(runtime.driver_count(), 0u);
}

// The second entry has a numeric id, so reading it as text throws json::type_error.
TEST(VeltoRuntime, BadEntryThrowsAndKeepsEarlierDriversRunning) {
    Pty a;
    TestRegion region;
    json config = json::parse(config_for(region, {{"a", &a}}));
    config["sources"].push_back({{"id", 7}});
    config["sources"].push_back({{"id", "never"}, {"protocol", "serial"}});
    VeltoRuntime runtime(config.dump());
    EXPECT_THROW(runtime.start(), json::type_error);
    // One driver remains: "a", built before the bad entry, keeps running, and the entry after it,
    // "never", was not added.
    EXPECT_EQ(runtime.driver_count(), 1u);
    EXPECT_TRUE(eventually([&] { return all_running(runtime); }));
    EXPECT_EQ(report(runtime)["drivers"][0]["source_id"], "a");
}

TEST(VeltoRuntime, MessagesSurviveStopAndTheDestructorStopsRunningDrivers) {
    Pty a;
    TestRegion region;
    std::vector<SensorMessage> later;
    {
        VeltoRuntime runtime(config_for(region, {{"a", &a}}));
        runtime.start();
        ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(a.write("{\"n\":1}\n{\"n\":2}\n"));
        ASSERT_TRUE(eventually([&] { return report(runtime)["buffer_size"] == 2; }));
        // A second stop in a row must be harmless.
        runtime.stop();
        runtime.stop();
        // Messages buffered before stop can still be taken afterwards.
        later = runtime.get_messages();
        // Restarted and then left running, so leaving the scope tests that the destructor stops
        // the drivers.
        runtime.start();
        EXPECT_EQ(runtime.driver_count(), 1u);
        // Destroyed while running: the destructor joins the worker before the ring goes.
    }
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(later[1].payload), later[1].payload_size),
              "{\"n\":2}");
}

TEST(VeltoRuntime, NamedRegionIsCreatedAndMirrorsTheDrain) {
    Pty a;
    TestRegion region;
    test::LogCapture log;
    VeltoRuntime runtime(config_for(region, {{"a", &a}}));
    // The region exists right after construction, before start.
    EXPECT_TRUE(region.exists());
    EXPECT_EQ(runtime.shared_memory().name(), region.name());
    runtime.start();
    ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a.write("{\"n\":1}\n"));
    ASSERT_TRUE(eventually([&] { return report(runtime)["buffer_size"] == 1; }));
    EXPECT_EQ(runtime.get_messages().size(), 1u);
    EXPECT_EQ(report(runtime)["ipc_written"], 1);
    // One drained batch moves the number from 0 to odd at its start and to even at its end, so 0 →
    // 1 → 2.
    EXPECT_EQ(runtime.shared_memory().sequence(), 2u);
    runtime.stop();
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The first log line reports the creation and the region's size of 65536 bytes.
    EXPECT_EQ(lines[0], (test::LogLine{"info", "Created shared memory: " + region.name() +
                                                   " (65536 bytes)"}));
}

// Starts `runtime` and gives its serial workers time to open their ports.
void start_reading(VeltoRuntime& runtime) {
    runtime.start();
    ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
    std::this_thread::sleep_for(100ms);
}

// An output that keeps what the drain hands it: the lines, and where in memory they lay.
class RecordingOutput final : public Output {
public:
    // Stores the address of the run's text as well as a copy of it, so two outputs can be compared
    // by pointer to show they received one shared buffer.
    void write(const FormattedRun& run) override {
        text.append(run.text());
        handed.push_back(run.text().data());
        records += run.size();
    }
    void flush() override {}
    void finish(std::chrono::milliseconds) override {}
    OutputCounters counters() const override { return {}; }

    std::string text;
    std::vector<const char*> handed;
    std::size_t records = 0;
};

// Reads until read returns 0 or -1. On the non-blocking pipe an empty pipe gives -1, so this
// returns whatever was waiting instead of blocking.
std::string read_pipe(int fd) {
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// With a descriptor, the view and two more outputs on, every drained record is formatted once:
// the loop counts one line per record, and every output was handed the very same bytes.
TEST(DrainLoop, FormatsEachRecordOnceForEveryOutput) {
    Pty a;
    TestRegion region;
    test::LogCapture log;
    VeltoRuntime runtime(config_for(region, {{"a", &a}}));
    ASSERT_NO_FATAL_FAILURE(start_reading(runtime));
    constexpr std::size_t kLines = 300;
    std::string input;
    for (std::size_t i = 0; i < kLines; ++i) input += "{\"seq\":" + std::to_string(i) + "}\n";
    ASSERT_TRUE(a.write(input));

    int fds[2];
    // pipe2 makes both ends non-blocking, which lets read_pipe return as soon as the pipe is
    // empty.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    DrainLoop loop(runtime);
    loop.add_output(std::make_unique<FdOutput>(fds[1]));
    // With 1e9 points a second nearly every record is due; the pending bound equals the line
    // count.
    auto feed = std::make_shared<ViewFeed>(1e9, kLines);
    loop.add_output(std::make_unique<ViewOutput>(feed));
    auto first = std::make_unique<RecordingOutput>();
    auto second = std::make_unique<RecordingOutput>();
    // References are taken before the unique_ptrs move into the loop, which then owns the outputs;
    // the references stay valid while the loop lives.
    RecordingOutput& one = *first;
    RecordingOutput& two = *second;
    loop.add_output(std::move(first));
    loop.add_output(std::move(second));
    std::string piped;
    // The pipe is emptied after every pump, so the FdOutput's writes never meet a full pipe while
    // the loop drains all 300 lines.
    ASSERT_TRUE(eventually([&] {
        loop.pump();
        piped += read_pipe(fds[0]);
        return loop.drained() == kLines;
    }));
    // finish flushes the outputs; the last read collects whatever was written during it.
    loop.finish(1000ms);
    piped += read_pipe(fds[0]);
    runtime.stop();
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_EQ(loop.lines_formatted(), kLines);
    EXPECT_EQ(one.records, kLines);
    // Equal pointer lists show that both outputs received the same formatted bytes, not separate
    // copies.
    EXPECT_EQ(one.handed, two.handed);  // the same bytes, not a copy formatted again
    EXPECT_EQ(one.text, two.text);
    EXPECT_EQ(piped, one.text);
    EXPECT_EQ(std::count(one.text.begin(), one.text.end(), '\n'), static_cast<long>(kLines));
    // The view keeps a selection of the same lines, in order.
    const std::string viewed = feed->take();
    ASSERT_FALSE(viewed.empty());
    std::size_t at = 0;
    // Each viewed line must appear in the recorded text at or after the previous match, so the
    // view holds a subset of the lines in the same order.
    for (std::size_t begin = 0; begin < viewed.size();) {
        const std::size_t end = viewed.find('\n', begin) + 1;
        at = one.text.find(viewed.substr(begin, end - begin), at);
        ASSERT_NE(at, std::string::npos);
        begin = end;
    }
}

// Without outputs a drain formats nothing.
TEST(DrainLoop, FormatsNothingWithoutOutputs) {
    // Records are still drained and counted per source, but with no outputs nothing is formatted.
    Pty a;
    TestRegion region;
    test::LogCapture log;
    VeltoRuntime runtime(config_for(region, {{"a", &a}}));
    ASSERT_NO_FATAL_FAILURE(start_reading(runtime));
    ASSERT_TRUE(a.write("{\"n\":1}\n{\"n\":2}\n"));
    DrainLoop loop(runtime);
    ASSERT_TRUE(eventually([&] {
        loop.pump();
        return loop.drained() == 2;
    }));
    runtime.stop();
    EXPECT_EQ(loop.lines_formatted(), 0u);
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    // drained_by_source lists one (source id, count) pair per source.
    EXPECT_EQ(loop.drained_by_source(), (Counts{{"a", 2}}));
}

// With shared_memory false, no region is opened and no log line mentions one.
TEST(VeltoRuntime, SharedMemoryFalseRunsWithoutARegionAndSaysNothingOfIt) {
    Pty a;
    test::LogCapture log;
    VeltoRuntime runtime(json{{"shared_memory", false},
                              {"sources", json::array({{{"id", "a"},
                                                        {"protocol", "serial"},
                                                        {"options", {{"port", a.port()}}}}})}}
                             .dump());
    EXPECT_FALSE(runtime.shared_memory().available());
    runtime.start();
    ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a.write("{\"n\":1}\n{\"n\":2}\n"));
    ASSERT_TRUE(eventually([&] { return report(runtime)["buffer_size"] == 2; }));
    EXPECT_EQ(runtime.get_messages().size(), 2u);
    // Without a region nothing is mirrored, yet messages are still buffered and returned.
    EXPECT_EQ(report(runtime)["ipc_written"], 0);
    runtime.stop();
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("shared memory"), std::string::npos) << line;
    }
}

// A value that cannot name a region is refused in one line; the runtime is built, drains, and
// mirrors nothing. Nothing is created under any name.
struct BadRegionCase {
    // label names the test instance, value is put under "shared_memory", and line is the one error
    // log line expected.
    std::string label;
    json value;
    std::string line;
};

class VeltoRuntimeBadRegion : public ::testing::TestWithParam<BadRegionCase> {};

// The constructor must not throw on a bad value; the runtime then runs with no region, and exactly
// one error line is logged.
TEST_P(VeltoRuntimeBadRegion, LogsWhyAndRunsWithoutTheRegion) {
    const BadRegionCase& bad = GetParam();
    test::LogCapture log;
    std::unique_ptr<VeltoRuntime> runtime;
    ASSERT_NO_THROW(runtime = std::make_unique<VeltoRuntime>(
                        json{{"shared_memory", bad.value}, {"sources", json::array()}}.dump()));
    EXPECT_FALSE(runtime->shared_memory().available());
    EXPECT_TRUE(runtime->get_messages().empty());
    EXPECT_EQ(report(*runtime)["ipc_written"], 0);
    // The runtime is destroyed before the log is read, so anything logged during destruction also
    // counts toward the single line.
    runtime.reset();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], (test::LogLine{"error", bad.line}));
}

// In the long case the logged name is cut to 56 characters followed by "...", and the line gives
// both the real length and the 200 limit.
INSTANTIATE_TEST_SUITE_P(
    Values, VeltoRuntimeBadRegion,
    ::testing::Values(
        BadRegionCase{"True", true,
                      "Invalid shared_memory true: expected a region name or false; running "
                      "without shared memory"},
        BadRegionCase{"Null", nullptr,
                      "Invalid shared_memory null: expected a region name or false; running "
                      "without shared memory"},
        BadRegionCase{"Number", 7,
                      "Invalid shared_memory 7: expected a region name or false; running "
                      "without shared memory"},
        BadRegionCase{"Empty", "",
                      "Invalid shared_memory \"\": the name is empty; running without shared "
                      "memory"},
        BadRegionCase{"Slash", "../etc/x",
                      "Invalid shared_memory \"../etc/x\": a name holds only letters, digits, "
                      "'_', '-' and '.'; running without shared memory"},
        BadRegionCase{"DotDot", "..",
                      "Invalid shared_memory \"..\": '.' and '..' name directories; running "
                      "without shared memory"},
        BadRegionCase{"Long", std::string(100000, 'a'),
                      "Invalid shared_memory \"" + std::string(56, 'a') +
                          "...: the name is 100000 characters long, more than 200; running "
                          "without shared memory"}),
    [](const ::testing::TestParamInfo<BadRegionCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velto
