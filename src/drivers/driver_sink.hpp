// Where the drivers of one runtime publish: the runtime's ring and the lock that lets several
// worker threads share its single producer side. The runtime owns one sink for its whole life and
// hands it to every driver it builds; worker threads call push(), the runtime's thread drains the
// ring directly (the consumer side takes no lock).
#pragma once

#include <mutex>

#include "core/sensor_buffer.hpp"
#include "core/sensor_message.hpp"

namespace velto {

class DriverSink {
public:
    explicit DriverSink(SensorBuffer& ring) noexcept : ring_(ring) {}
    DriverSink(const DriverSink&) = delete;
    DriverSink& operator=(const DriverSink&) = delete;

    /// Pushes one message; false when the ring was full (the ring counts the drop).
    bool push(const SensorMessage& message) {
        // The ring takes one producer at a time; the drivers of this sink take turns here, and
        // drivers of other runtimes, with other sinks, never wait on it.
        std::lock_guard<std::mutex> guard(producers_);
        return ring_.push(message);
    }

    SensorBuffer& ring() const noexcept { return ring_; }

private:
    SensorBuffer& ring_;
    std::mutex producers_;
};

}  // namespace velto
