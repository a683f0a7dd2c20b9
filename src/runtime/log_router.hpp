// The one sink of the default logger once the Python module is loaded: it passes every line on to
// the sinks the logger had (the console, so nothing changes by default) or, while queueing, keeps
// the lines in a bounded queue from which Python takes them on a thread of its own. Log calls come
// from worker threads and from the Python thread; none of them ever waits for Python: a full queue
// drops the line and counts it. install() puts the router in place once, before any worker runs,
// because spdlog does not guard a logger's sink list against loggers on other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace velto {

class LogRouter final : public spdlog::sinks::sink {
public:
    /// Most lines kept while nobody takes them; far above a burst of reconnect messages.
    static constexpr std::size_t kMaxQueued = 10000;

    struct Record {
        spdlog::level::level_enum level;
        std::string text;
        spdlog::log_clock::time_point time;
    };

    /// Routes lines to `console` until queueing is turned on.
    explicit LogRouter(std::vector<spdlog::sink_ptr> console);

    /// The router of the default logger: on the first call it takes the logger's sinks as its
    /// console and becomes the logger's only sink. Call before any thread logs.
    static LogRouter& install();

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    /// Turns queueing on or off. Off writes the lines still queued to the console first.
    void set_queueing(bool on);
    bool queueing() const;

    /// Waits at most `timeout` for a queued line or a wake(); true when lines are queued.
    bool wait(std::chrono::milliseconds timeout);
    /// Ends the waits under way at once.
    void wake();
    /// Every queued line, oldest first, and in `dropped` the lines dropped since the last take.
    std::vector<Record> take(std::uint64_t& dropped);

    /// "trace", "debug", "info", "warning", "error", "critical" or "off".
    static const char* level_name(spdlog::level::level_enum level) noexcept;
    /// The level of a name from level_name(); false for any other name.
    static bool level_of(const std::string& name, spdlog::level::level_enum& level) noexcept;

private:
    void to_console(const spdlog::details::log_msg& msg);

    const std::vector<spdlog::sink_ptr> console_;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    bool queueing_ = false;       // guarded by lock_
    bool woken_ = false;          // guarded by lock_
    std::deque<Record> queue_;    // guarded by lock_
    std::uint64_t dropped_ = 0;   // guarded by lock_
};

}  // namespace velto
