/*
 * Routes each log line straight to the console sinks the default logger had or, while queueing,
 * into a bounded queue under one mutex that a taker empties with wait() and take(). install() puts
 * the router in place once as the logger's only sink. set_queueing(false) writes whatever is still
 * queued back to the console. The level table converts between spdlog levels and their names.
 */
#include "runtime/log_router.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace velto {
namespace {

// level_name() and level_of() both search this table; "warning" stands for spdlog's warn.
constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 7> kLevels{{
    {"trace", spdlog::level::trace},
    {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},
    {"warning", spdlog::level::warn},
    {"error", spdlog::level::err},
    {"critical", spdlog::level::critical},
    {"off", spdlog::level::off},
}};

}  // namespace

LogRouter::LogRouter(std::vector<spdlog::sink_ptr> console) : console_(std::move(console)) {}

LogRouter& LogRouter::install() {
    // Built once and never freed: worker threads of runtimes that Python never closed may log
    // until the process ends.
    static LogRouter* const router = [] {
        const auto logger = spdlog::default_logger();
        auto owned = std::make_shared<LogRouter>(logger->sinks());
        // The logger's former sinks now get lines only through the router, its one remaining sink.
        logger->sinks() = {owned};
        return new std::shared_ptr<LogRouter>(std::move(owned));
    }()->get();
    return *router;
}

void LogRouter::log(const spdlog::details::log_msg& msg) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (queueing_) {
            // A full queue drops the line and counts it; take() or set_queueing(false) reports the
            // count.
            if (queue_.size() >= kMaxQueued) {
                ++dropped_;
                return;
            }
            queue_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                              msg.time});
            ready_.notify_one();
            return;
        }
    }
    // Written after lock_ is released, so console output does not hold up threads that queue or
    // take lines.
    to_console(msg);
}

void LogRouter::to_console(const spdlog::details::log_msg& msg) {
    // Each console sink serialises its own output.
    for (const auto& sink : console_) {
        if (sink->should_log(msg.level)) sink->log(msg);
    }
}

void LogRouter::flush() {
    for (const auto& sink : console_) sink->flush();
}

void LogRouter::set_pattern(const std::string& pattern) {
    for (const auto& sink : console_) sink->set_pattern(pattern);
}

void LogRouter::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    for (const auto& sink : console_) sink->set_formatter(formatter->clone());
}

void LogRouter::set_queueing(bool on) {
    std::deque<Record> left;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queueing_ = on;
        // Turning off takes the queue and the drop count under the lock and writes them after
        // releasing it, so lines logged meanwhile by other threads may reach the console before
        // older queued ones.
        if (on) return;
        left.swap(queue_);
        dropped = std::exchange(dropped_, 0);
    }
    if (dropped > 0) {
        // The message only views its text: the text must outlive it.
        const std::string text = "log lines dropped while queued: " + std::to_string(dropped);
        spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::warn, text);
        to_console(msg);
    }
    for (const auto& record : left) {
        spdlog::details::log_msg msg(spdlog::source_loc{}, "", record.level, record.text);
        // Keeps the time the line was logged, not the time it was flushed.
        msg.time = record.time;
        to_console(msg);
    }
}

bool LogRouter::queueing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queueing_;
}

bool LogRouter::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || dropped_ > 0 || woken_; });
    // False on a timeout or a bare wake(); woken_ is cleared so the next wait() blocks again.
    woken_ = false;
    return !queue_.empty() || dropped_ > 0;
}

void LogRouter::wake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    ready_.notify_all();
}

std::vector<LogRouter::Record> LogRouter::take(std::uint64_t& dropped) {
    std::lock_guard<std::mutex> guard(lock_);
    // Lines and drop count are taken under one lock, so they form one snapshot.
    std::vector<Record> out(std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.end()));
    queue_.clear();
    dropped = std::exchange(dropped_, 0);
    return out;
}

const char* LogRouter::level_name(spdlog::level::level_enum level) noexcept {
    for (const auto& [name, value] : kLevels) {
        // Each name comes from a string literal, so data() is null-terminated.
        if (value == level) return name.data();
    }
    return "info";
}

bool LogRouter::level_of(const std::string& name, spdlog::level::level_enum& level) noexcept {
    for (const auto& [known, value] : kLevels) {
        if (known == name) {
            level = value;
            return true;
        }
    }
    // level is left unchanged when no name matches.
    return false;
}

}  // namespace velto
