// VeltoRuntime with real serial sources (pseudo-terminals written by the test) and real worker
// threads, so the sanitizer builds check the drivers' concurrent pushes against the drain.
// The region's content is tested elsewhere; here only each runtime's own "ipc_written" is read,
// which other processes sharing the region cannot change.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/velto_runtime.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A pseudo-terminal whose slave plays the serial device; the test writes the master.
class Pty {
public:
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        port_ = ::ttyname(slave_);
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& port() const { return port_; }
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

std::string config_for(const std::vector<std::pair<std::string, const Pty*>>& sources) {
    json list = json::array();
    for (const auto& [id, pty] : sources) {
        list.push_back({{"id", id}, {"protocol", "serial"}, {"options", {{"port", pty->port()}}}});
    }
    return json{{"sources", list}}.dump();
}

json report(const VeltoRuntime& runtime) { return json::parse(runtime.get_stats()); }

// Polls until `done` holds or ten seconds pass.
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool all_running(const VeltoRuntime& runtime) {
    const auto drivers = report(runtime)["drivers"];
    for (const auto& d : drivers) {
        if (!d["running"].get<bool>()) return false;
    }
    return !drivers.empty();
}

TEST(VeltoRuntime, NewRuntimeReportsTheEmptyText) {
    VeltoRuntime runtime("{}");
    EXPECT_EQ(runtime.get_stats(),
              R"({"buffer_size":0,"drivers":[],"ipc_written":0,"total_dropped":0,"total_pushed":0})");
    EXPECT_TRUE(runtime.get_messages().empty());
    EXPECT_EQ(runtime.driver_count(), 0u);
}

TEST(VeltoRuntime, ConcurrentSourcesArriveWholeAndInOrderWhileDrained) {
    constexpr int kPerSource = 2000;
    Pty a, b, c;
    ASSERT_FALSE(a.port().empty());
    VeltoRuntime runtime(config_for({{"a", &a}, {"b", &b}, {"c", &c}}));
    runtime.start();
    ASSERT_EQ(runtime.driver_count(), 3u);
    ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
    // The driver sets its port mode after running is set; give it a moment before data flows.
    std::this_thread::sleep_for(100ms);

    std::vector<std::thread> writers;
    for (const auto& source : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c}}) {
        writers.emplace_back([id = source.first, pty = source.second] {
            for (int i = 0; i < kPerSource; ++i) {
                pty->write(json{{"seq", i}, {"src", id}}.dump() + "\n");
            }
        });
    }
    std::map<std::string, int> next;
    std::size_t total = 0;
    const bool all_arrived = eventually([&] {
        for (const SensorMessage& msg : runtime.get_messages()) {
            const std::string payload(reinterpret_cast<const char*>(msg.payload), msg.payload_size);
            const json parsed = json::parse(payload);
            const std::string src(msg.source_id_text());
            EXPECT_EQ(parsed["src"], src);
            EXPECT_EQ(parsed["seq"], next[src]++) << src;
            EXPECT_EQ(msg.protocol_text(), "serial");
            ++total;
        }
        return total == 3u * kPerSource;
    });
    for (auto& writer : writers) writer.join();
    EXPECT_TRUE(all_arrived) << total;
    const json stats = report(runtime);
    EXPECT_EQ(stats["total_pushed"], 3 * kPerSource);
    EXPECT_EQ(stats["total_dropped"], 0);
    EXPECT_LE(stats["ipc_written"].get<std::uint64_t>(), total);
    EXPECT_GT(stats["ipc_written"].get<std::uint64_t>(), 0u);
    runtime.stop();
    EXPECT_EQ(runtime.driver_count(), 0u);
}

TEST(VeltoRuntime, BadEntryThrowsAndKeepsEarlierDriversRunning) {
    Pty a;
    json config = json::parse(config_for({{"a", &a}}));
    config["sources"].push_back({{"id", 7}});
    config["sources"].push_back({{"id", "never"}, {"protocol", "serial"}});
    VeltoRuntime runtime(config.dump());
    EXPECT_THROW(runtime.start(), json::type_error);
    EXPECT_EQ(runtime.driver_count(), 1u);
    EXPECT_TRUE(eventually([&] { return all_running(runtime); }));
    EXPECT_EQ(report(runtime)["drivers"][0]["source_id"], "a");
}

TEST(VeltoRuntime, MessagesSurviveStopAndTheDestructorStopsRunningDrivers) {
    Pty a;
    std::vector<SensorMessage> later;
    {
        VeltoRuntime runtime(config_for({{"a", &a}}));
        runtime.start();
        ASSERT_TRUE(eventually([&] { return all_running(runtime); }));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(a.write("{\"n\":1}\n{\"n\":2}\n"));
        ASSERT_TRUE(eventually([&] { return report(runtime)["buffer_size"] == 2; }));
        runtime.stop();
        runtime.stop();
        later = runtime.get_messages();
        runtime.start();
        EXPECT_EQ(runtime.driver_count(), 1u);
        // Destroyed while running: the destructor joins the worker before the ring goes.
    }
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(later[1].payload), later[1].payload_size),
              "{\"n\":2}");
}

}  // namespace
}  // namespace velto
