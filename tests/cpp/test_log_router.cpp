// The log router on its own sinks: lines pass to the console sink unchanged until queueing is on;
// then worker threads' lines queue in order per thread, bounded, with the overflow counted; turning
// queueing off writes what is left to the console. Runs under ThreadSanitizer with the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "runtime/log_router.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

struct Routed {
    std::ostringstream console_text;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> console =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(console_text);
    std::shared_ptr<LogRouter> router;
    std::shared_ptr<spdlog::logger> logger;

    Routed() {
        console->set_pattern("[%l] %v");
        router = std::make_shared<LogRouter>(std::vector<spdlog::sink_ptr>{console});
        logger = std::make_shared<spdlog::logger>("test", router);
    }
    std::string text() {
        console->flush();
        return console_text.str();
    }
};

TEST(LogRouter, PassesLinesToTheConsoleUntilQueueing) {
    Routed r;
    r.logger->info("one {}", 1);
    r.logger->warn("two");
    EXPECT_EQ(r.text(), "[info] one 1\n[warning] two\n");
    std::uint64_t dropped = 9;
    EXPECT_TRUE(r.router->take(dropped).empty());
    EXPECT_EQ(dropped, 0u);
}

TEST(LogRouter, QueuesWorkerLinesInOrderAndGivesTheRestBackToTheConsole) {
    Routed r;
    r.router->set_queueing(true);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&r, t] {
            for (int i = 0; i < kLines; ++i) r.logger->error("w{} {}", t, i);
        });
    }
    // A taker beside the workers, as the Python delivery thread is.
    std::vector<LogRouter::Record> taken;
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done.load() || r.router->wait(0ms)) {
            r.router->wait(5ms);
            std::uint64_t dropped = 0;
            for (auto& record : r.router->take(dropped)) taken.push_back(std::move(record));
            EXPECT_EQ(dropped, 0u);
        }
    });
    for (auto& worker : workers) worker.join();
    done.store(true);
    r.router->wake();
    taker.join();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& record : taken) {
        EXPECT_EQ(record.level, spdlog::level::err);
        const int t = record.text[1] - '0';
        EXPECT_EQ(record.text, "w" + std::to_string(t) + " " + std::to_string(next[t]++));
    }
    EXPECT_EQ(r.text(), "");
    r.logger->info("left");
    r.router->set_queueing(false);
    EXPECT_EQ(r.text(), "[info] left\n");
}

TEST(LogRouter, FullQueueDropsAndCounts) {
    Routed r;
    r.router->set_queueing(true);
    for (std::size_t i = 0; i < LogRouter::kMaxQueued + 7; ++i) r.logger->info("x");
    std::uint64_t dropped = 0;
    EXPECT_EQ(r.router->take(dropped).size(), LogRouter::kMaxQueued);
    EXPECT_EQ(dropped, 7u);
    // Dropped lines are told to the console when queueing ends without a take.
    for (std::size_t i = 0; i < LogRouter::kMaxQueued + 2; ++i) r.logger->info("y");
    r.router->set_queueing(false);
    const std::string text = r.text();
    EXPECT_EQ(text.rfind("[warning] log lines dropped while queued: 2\n", 0), 0u);
}

TEST(LogRouter, LevelNamesRoundTrip) {
    for (const char* name : {"trace", "debug", "info", "warning", "error", "critical", "off"}) {
        spdlog::level::level_enum level{};
        ASSERT_TRUE(LogRouter::level_of(name, level)) << name;
        EXPECT_STREQ(LogRouter::level_name(level), name);
    }
    spdlog::level::level_enum level{};
    EXPECT_FALSE(LogRouter::level_of("warn", level));
    EXPECT_FALSE(LogRouter::level_of("", level));
}

}  // namespace
}  // namespace velto
