// Base of every hardware driver: the source's identity and options, the worker thread that runs
// the concrete driver's run(), the start/stop protocol, crash handling, the shared counters, the
// device state ("opening", "reading", "waiting", "ended") with the last failure and the reconnect
// count, keep_device() that reopens a lost device alike for every driver, and publish(), which
// turns one reading into a SensorMessage in the runtime's sink. The runtime's thread constructs,
// starts, stops, reads stats and destroys; the worker thread runs thread_main(), run() and
// publish().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sensor_message.hpp"
#include "drivers/driver_options.hpp"
#include "drivers/driver_sink.hpp"
#include "drivers/source_config.hpp"

namespace velto {

/// Where a driver stands with its device; reported as "state".
enum class DeviceState : std::uint8_t { kOpening, kReading, kWaiting, kEnded };

/// "opening", "reading", "waiting" or "ended".
const char* device_state_name(DeviceState state) noexcept;

class Driver {
public:
    Driver(const SourceConfig& config, DriverSink& sink);
    /// Stops the worker. A concrete driver's destructor must call stop() first itself: by the
    /// time this one runs, the derived part that run() uses is already gone.
    virtual ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    /// Launches the worker thread; only warns when the worker is already running.
    void start();
    /// Asks the worker to end and joins it. Safe before start() and when called twice.
    void stop();
    /// The two halves of stop(), so a runtime can ask every driver before it waits for any:
    /// request_stop() logs "Stopping driver" for a running worker and wakes any wait of it;
    /// join() waits for the worker and logs "Stopped driver" for each "Stopping driver".
    void request_stop();
    void join();
    /// Base members: "source_id", "protocol", "running", "messages_sent", "errors", "state",
    /// "last_error", "reconnects", "payloads_cut".
    virtual nlohmann::json stats() const;

    const std::string& source_id() const noexcept { return source_id_; }
    const std::string& protocol() const noexcept { return protocol_; }
    /// Snapshots, read from the runtime's thread while the worker runs.
    bool running() const noexcept { return running_.load(); }
    std::uint64_t messages_sent() const noexcept { return messages_sent_.load(); }
    std::uint64_t errors() const noexcept { return errors_.load(); }
    DeviceState state() const noexcept { return state_.load(); }
    std::uint64_t reconnects() const noexcept { return reconnects_.load(); }
    /// Readings longer than a message's 512 payload bytes, published cut.
    std::uint64_t payloads_cut() const noexcept { return payloads_cut_.load(); }
    std::string last_error() const;

protected:
    /// How one open-and-read session of a device ended. kFailed: the open failed, and may work
    /// later; kRefused: the device can never serve (a missing capability), reopening is futile.
    enum class SessionEnd { kStopped, kLost, kFailed, kRefused };
    /// What one poll of a polled device (SPI, I2C) saw.
    struct PollResult {
        enum class Outcome { kDone, kFailed, kLost } outcome = Outcome::kDone;
        std::string failure;  // why, unless kDone
    };
    /// The lines a polled device logs, once per run of failed polls and when polls work again.
    struct PollReport {
        std::function<void(const std::string& failure)> failing;
        std::function<void()> recovered;
    };
    /// One session: open the device (failures logged unless `quiet`, and always noted with
    /// note_failure()), call device_opened(), read until stop or loss (noted with
    /// note_failure()), close. Runs on the worker.
    using Session = std::function<SessionEnd(bool quiet)>;

    /// The worker body: read the device and publish until stop_requested() is set.
    virtual void run() = 0;
    bool stop_requested() const noexcept { return stop_requested_.load(); }
    const nlohmann::json& options() const noexcept { return options_; }
    /// Where notes' field names are interned; null when the runtime reads no notes.
    ShapeTable* shapes() const noexcept { return sink_.shapes(); }
    /// Builds one message from `length` bytes of `data` and pushes it into the sink. A reading
    /// longer than the payload is cut and counted; the first cut of a driver is logged once.
    /// `note` (may be null) describes the payload for column builders; a cut payload drops it.
    void publish(const void* data, std::size_t length, const PayloadNote* note = nullptr);

    /// Runs sessions until stop. A lost device logs "Lost {label}: {reason}" once; without
    /// reconnect that, or a failed open, ends the driver. With reconnect the device is reopened
    /// after waits of 50 ms doubling to the policy's cap, logging "Waiting for {label}: {reason}"
    /// once per loss (or once for a device missing at start), the later open failures quietly.
    void keep_device(const ReconnectOptions& policy, const std::string& label,
                     const Session& session);
    /// The device is open and configured: state "reading", and a reconnect counted when an
    /// earlier session had opened it too.
    void device_opened();
    /// The poll loop of SPI and I2C: calls `poll` every `interval` until stop (kStopped) or until
    /// a poll reports the device gone (kLost, noted with note_failure()). A failed poll is
    /// reported once per run of failures, so a dead device polled every millisecond cannot flood
    /// the console; the driver's counters carry the rest.
    SessionEnd poll_until_lost(std::chrono::microseconds interval,
                               const std::function<PollResult()>& poll, const PollReport& report);
    /// Keeps `reason` as "last_error".
    void note_failure(std::string reason);
    /// Sleeps `duration` on the steady clock, cut short by a stop request; false when stopped.
    /// The one wait of every driver: the reconnect pauses and the pause between two polls.
    bool wait_unless_stopped(std::chrono::microseconds duration);

private:
    void thread_main() noexcept;
    void set_state(DeviceState state) noexcept { state_.store(state); }

    const std::string source_id_;
    const std::string protocol_;
    const nlohmann::json options_;
    DriverSink& sink_;
    // The worker's next message: id and protocol are filled once, and each publish() rewrites
    // the timestamp and the payload, zeroing what a longer previous payload left behind.
    SensorMessage message_;
    std::unique_ptr<std::thread> worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint64_t> messages_sent_{0};
    std::atomic<std::uint64_t> errors_{0};
    // The state and the reconnect count order nothing; sequentially consistent like the counters.
    std::atomic<DeviceState> state_{DeviceState::kOpening};
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::uint64_t> payloads_cut_{0};  // worker only writes; a statistic
    // Worker only: whether a session has opened the device before (the next open reconnects).
    bool opened_before_ = false;
    // Runtime's thread only: request_stop() logged "Stopping driver", join() owes "Stopped".
    bool stop_logged_ = false;
    mutable std::mutex last_error_lock_;  // the worker writes, stats() reads
    std::string last_error_;
    // Wakes wait_unless_stopped() at a stop request; guards nothing else.
    std::mutex wake_lock_;
    std::condition_variable wake_;
};

}  // namespace velto
