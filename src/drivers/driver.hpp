// Base of every hardware driver: the source's identity and options, the worker thread that runs
// the concrete driver's run(), the start/stop protocol, crash handling, the two shared counters
// and publish(), which turns one reading into a SensorMessage in the runtime's ring.
// The runtime's thread constructs, starts, stops, reads stats and destroys; the worker thread
// runs thread_main(), run() and publish().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sensor_buffer.hpp"
#include "core/sensor_message.hpp"
#include "runtime/runtime_config.hpp"

namespace velto {

class Driver {
public:
    Driver(const SourceConfig& config, SensorBuffer* buffer);
    /// Stops the worker. A concrete driver's destructor must call stop() first itself: by the
    /// time this one runs, the derived part that run() uses is already gone.
    virtual ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    /// Launches the worker thread; only warns when the worker is already running.
    void start();
    /// Asks the worker to end and joins it. Safe before start() and when called twice.
    void stop();
    /// Base members: "source_id", "protocol", "running", "messages_sent", "errors".
    virtual nlohmann::json stats() const;

    const std::string& source_id() const noexcept { return source_id_; }
    const std::string& protocol() const noexcept { return protocol_; }
    /// Snapshots, read from the runtime's thread while the worker runs.
    bool running() const noexcept { return running_.load(); }
    std::uint64_t messages_sent() const noexcept { return messages_sent_.load(); }
    std::uint64_t errors() const noexcept { return errors_.load(); }

protected:
    /// The worker body: read the device and publish until stop_requested() is set.
    virtual void run() = 0;
    bool stop_requested() const noexcept { return stop_requested_.load(); }
    const nlohmann::json& options() const noexcept { return options_; }
    /// Builds one message from `length` bytes of `data` and pushes it into the ring.
    void publish(const void* data, std::size_t length);

private:
    void thread_main() noexcept;

    const std::string source_id_;
    const std::string protocol_;
    const nlohmann::json options_;
    SensorBuffer* const buffer_;
    std::mutex& push_lock_;
    // The worker's next message: id and protocol are filled once, and each publish() rewrites
    // the timestamp and the payload, zeroing what a longer previous payload left behind.
    SensorMessage message_;
    std::unique_ptr<std::thread> worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint64_t> messages_sent_{0};
    std::atomic<std::uint64_t> errors_{0};
};

}  // namespace velto
