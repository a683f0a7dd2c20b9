/*
 * Implements the driver base. start() launches thread_main() on a worker, which marks the driver
 * running, runs the concrete run() and turns any escaping exception into an error count and a
 * last_error. Stopping is split into request_stop(), which sets the flag under wake_lock_ and
 * notifies, and join(). Every pause in keep_device() and poll_until_lost() goes through
 * wait_unless_stopped(), so a stop request cuts it short. publish() reuses one SensorMessage,
 * rewriting its timestamp and payload for each reading.
 */
#include "drivers/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/sensor_message.hpp"
#include "core/single_writer_counter.hpp"

namespace velto {

const char* device_state_name(DeviceState state) noexcept {
    switch (state) {
        case DeviceState::kOpening:
            return "opening";
        case DeviceState::kReading:
            return "reading";
        case DeviceState::kWaiting:
            return "waiting";
        case DeviceState::kEnded:
            return "ended";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it reads
    // as ended.
    return "ended";
}

Driver::Driver(const SourceConfig& config, DriverSink& sink)
    : source_id_(config.id), protocol_(config.protocol), options_(config.options), sink_(sink) {
    // c_str(): the copy stops at a zero byte inside the id, so the rest of the field stays zero.
    message_.set_source_id(std::string_view(source_id_.c_str()));
    // The protocol is cut at a zero byte in the same way.
    message_.set_protocol(std::string_view(protocol_.c_str()));
}

Driver::~Driver() { stop(); }

void Driver::start() {
    // A worker that was started and not yet joined is never replaced: it may be running, about
    // to run, or finished; the caller stops the driver before starting it again.
    if (running_.load() || (worker_ && worker_->joinable())) {
        spdlog::warn("Driver {} already running", source_id_);
        return;
    }
    // Cleared before the thread exists, so the flag left by an earlier stop() does not end the new
    // worker at its first check.
    stop_requested_.store(false);
    set_state(DeviceState::kOpening);
    worker_ = std::make_unique<std::thread>(&Driver::thread_main, this);
    spdlog::info("Started driver: {} ({})", source_id_, protocol_);
}

void Driver::stop() {
    request_stop();
    join();
}

void Driver::request_stop() {
    const bool joinable = worker_ && worker_->joinable();
    const bool was_running = running_.load();
    // Not running and no unjoined thread means there is nothing to stop, so stop() before start(),
    // or a second stop(), is silent.
    if (!was_running && !joinable) return;
    if (was_running && !stop_logged_) {
        spdlog::info("Stopping driver: {}", source_id_);
        stop_logged_ = true;
    }
    {
        // Set under the wake lock, so a worker between its check of the flag and its wait
        // cannot miss the notification. Set before the join, so a worker that has not reached
        // run() yet returns at its first check.
        std::lock_guard<std::mutex> guard(wake_lock_);
        stop_requested_.store(true);
    }
    wake_.notify_all();
}

void Driver::join() {
    if (worker_ && worker_->joinable()) worker_->join();
    running_.store(false);
    if (stop_logged_) {
        spdlog::info("Stopped driver: {}", source_id_);
        stop_logged_ = false;
    }
}

std::string Driver::last_error() const {
    std::lock_guard<std::mutex> guard(last_error_lock_);
    // Copied under the lock, since the worker may replace the string at the same moment.
    return last_error_;
}

nlohmann::json Driver::stats() const {
    nlohmann::json out = nlohmann::json::object();
    out["source_id"] = source_id_;
    out["protocol"] = protocol_;
    out["running"] = running_.load();
    out["messages_sent"] = messages_sent_.load();
    out["errors"] = errors_.load();
    out["state"] = device_state_name(state_.load());
    out["last_error"] = last_error();
    out["reconnects"] = reconnects_.load();
    out["payloads_cut"] = payloads_cut_.load();
    return out;
}

void Driver::thread_main() noexcept {
    // Set by the worker itself; until then start() still sees the thread as joinable, so a second
    // start() is refused either way.
    running_.store(true);
    try {
        run();
    } catch (const std::exception& e) {
        spdlog::error("Driver {} crashed: {}", source_id_, e.what());
        errors_.fetch_add(1);
        note_failure(e.what());
    } catch (...) {
        spdlog::error("Driver {} crashed: {}", source_id_, "unknown exception");
        errors_.fetch_add(1);
        note_failure("unknown exception");
    }
    // Reached whether run() returned or threw, so every exit of the worker leaves the state ended
    // and running false.
    set_state(DeviceState::kEnded);
    running_.store(false);
}

void Driver::note_failure(std::string reason) {
    std::lock_guard<std::mutex> guard(last_error_lock_);
    last_error_ = std::move(reason);
}

void Driver::device_opened() {
    // The first open counts nothing. Each later one adds a reconnect, and the flag is never reset,
    // so opens after a restart of this object count too.
    if (opened_before_) reconnects_.fetch_add(1);
    opened_before_ = true;
    set_state(DeviceState::kReading);
}

bool Driver::wait_unless_stopped(std::chrono::microseconds duration) {
    std::unique_lock<std::mutex> lock(wake_lock_);
    // The predicate is checked before sleeping, so a stop already requested returns false at once.
    // wait_for returns the predicate's value, so the negation is true only when the full duration
    // passed without a stop.
    return !wake_.wait_for(lock, duration, [this] { return stop_requested_.load(); });
}

void Driver::keep_device(const ReconnectOptions& policy, const std::string& label,
                         const Session& session) {
    // The waits double from 50 ms up to the cap. With the default 2000 ms cap they run 50, 100,
    // 200, 400, 800, 1600, then 2000 ms.
    auto wait = ReconnectOptions::kFirstWait;
    bool waiting_logged = false;
    bool quiet = false;
    while (!stop_requested()) {
        set_state(DeviceState::kOpening);
        const SessionEnd end = session(quiet);
        // Only kLost and kFailed go on to the reconnect check. A stop that arrived during the
        // session ends the loop whatever the session returned.
        if (end == SessionEnd::kStopped || end == SessionEnd::kRefused || stop_requested()) break;
        if (end == SessionEnd::kLost) {
            spdlog::error("Lost {}: {}", label, last_error());
            // A new loss starts a new round of waits, announced afresh.
            wait = ReconnectOptions::kFirstWait;
            waiting_logged = false;
        }
        // Without reconnect, a failed open or a loss ends the driver here.
        if (!policy.reconnect) break;
        if (!waiting_logged) {
            spdlog::warn("Waiting for {}: {}", label, last_error());
            waiting_logged = true;
        }
        // The failures of every further attempt are the one already reported.
        quiet = true;
        set_state(DeviceState::kWaiting);
        if (!wait_unless_stopped(wait)) break;
        // The milliseconds value converts implicitly to the microseconds parameter. Doubling
        // cannot overflow because max_wait is held to an hour at most.
        wait = std::min(wait * 2, policy.max_wait);
    }
    set_state(DeviceState::kEnded);
}

Driver::SessionEnd Driver::poll_until_lost(std::chrono::microseconds interval,
                                           const std::function<PollResult()>& poll,
                                           const PollReport& report) {
    // True during a run of failed polls: failing() is called at its first failure and recovered()
    // at the first success after it.
    bool failing = false;
    while (!stop_requested()) {
        PollResult result = poll();
        if (result.outcome == PollResult::Outcome::kLost) {
            note_failure(std::move(result.failure));
            // A loss returns at once, with no wait after it.
            return SessionEnd::kLost;
        }
        if (result.outcome == PollResult::Outcome::kDone) {
            if (failing) report.recovered();
            failing = false;
        } else {
            if (!failing) report.failing(result.failure);
            failing = true;
        }
        // The interval is waited after every poll, whether it worked or failed.
        if (!wait_unless_stopped(interval)) break;
    }
    return SessionEnd::kStopped;
}

void Driver::publish(const void* data, std::size_t length, const PayloadNote* note) {
    SensorMessage& msg = message_;
    msg.timestamp =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::size_t previous = msg.payload_size;
    // A zero-length reading leaves the payload empty, with size 0.
    msg.payload_size = 0;
    if (length > 0) {
        msg.set_payload(
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length));
    }
    if (length > SensorMessage::kPayloadCapacity) {
        // Relaxed: the worker reads its own counter, which orders nothing.
        if (payloads_cut_.load(std::memory_order_relaxed) == 0) {
            spdlog::warn("{}: a reading of {} bytes was cut to the {}-byte payload, which may "
                         "leave it unreadable; \"payloads_cut\" in the statistics counts them",
                         source_id_, length, SensorMessage::kPayloadCapacity);
        }
        add_single_writer(payloads_cut_);
    }
    // For example, a 10-byte reading followed by a 4-byte one zeroes bytes 4 to 9.
    if (msg.payload_size < previous) {
        std::memset(msg.payload + msg.payload_size, 0, previous - msg.payload_size);
    }
    // A note describes the whole payload: a cut one goes without.
    if (length > SensorMessage::kPayloadCapacity) note = nullptr;
    // A push refused because the ring is full counts as an error of this driver, not as a sent
    // message.
    add_single_writer(sink_.push(msg, note) ? messages_sent_ : errors_);
}

}  // namespace velto
