#include "drivers/driver.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/sensor_message.hpp"
#include "core/single_writer_counter.hpp"

namespace velto {
namespace detail {

// The ring takes one producer at a time, and every driver of a runtime pushes into the runtime's
// one ring from its own worker thread, so their pushes are serialised here. The lock is chosen by
// the ring's address: all drivers of one ring always share one mutex, while unrelated rings only
// rarely share one (which costs a little waiting, never correctness). Python's own
// SensorBuffer.push and the drain side take no lock.
struct alignas(kCacheLine) ProducerLock {
    std::mutex mutex;
};

constexpr std::size_t kProducerLockCount = 64;

std::mutex& producer_lock(const SensorBuffer* buffer) noexcept {
    static std::array<ProducerLock, kProducerLockCount> locks;
    const auto slot = std::hash<const SensorBuffer*>{}(buffer) % kProducerLockCount;
    return locks[slot].mutex;
}

}  // namespace detail

Driver::Driver(const SourceConfig& config, SensorBuffer* buffer)
    : source_id_(config.id),
      protocol_(config.protocol),
      options_(config.options),
      buffer_(buffer),
      push_lock_(detail::producer_lock(buffer)) {
    // c_str(): the copy stops at a zero byte inside the id, so the rest of the field stays zero.
    message_.set_source_id(std::string_view(source_id_.c_str()));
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
    stop_requested_.store(false);
    worker_ = std::make_unique<std::thread>(&Driver::thread_main, this);
    spdlog::info("Started driver: {} ({})", source_id_, protocol_);
}

void Driver::stop() {
    const bool joinable = worker_ && worker_->joinable();
    const bool was_running = running_.load();
    if (!was_running && !joinable) return;
    if (was_running) spdlog::info("Stopping driver: {}", source_id_);
    // Set before the join, so a worker that has not reached run() yet returns at its first check.
    stop_requested_.store(true);
    if (joinable) worker_->join();
    running_.store(false);
    if (was_running) spdlog::info("Stopped driver: {}", source_id_);
}

nlohmann::json Driver::stats() const {
    nlohmann::json out = nlohmann::json::object();
    out["source_id"] = source_id_;
    out["protocol"] = protocol_;
    out["running"] = running_.load();
    out["messages_sent"] = messages_sent_.load();
    out["errors"] = errors_.load();
    return out;
}

void Driver::thread_main() noexcept {
    running_.store(true);
    try {
        run();
    } catch (const std::exception& e) {
        spdlog::error("Driver {} crashed: {}", source_id_, e.what());
        errors_.fetch_add(1);
    } catch (...) {
        spdlog::error("Driver {} crashed: {}", source_id_, "unknown exception");
        errors_.fetch_add(1);
    }
    running_.store(false);
}

void Driver::publish(const void* data, std::size_t length) {
    SensorMessage& msg = message_;
    msg.timestamp =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::size_t previous = msg.payload_size;
    msg.payload_size = 0;
    if (length > 0) {
        msg.set_payload(
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length));
    }
    if (msg.payload_size < previous) {
        std::memset(msg.payload + msg.payload_size, 0, previous - msg.payload_size);
    }

    bool accepted = false;
    {
        std::lock_guard<std::mutex> guard(push_lock_);
        accepted = buffer_->push(msg);
    }
    add_single_writer(accepted ? messages_sent_ : errors_);
}

}  // namespace velto
