#include "core/buffer_benchmark.hpp"

#include <algorithm>
#include <chrono>

#include "core/sensor_buffer.hpp"

namespace velto {
namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

BufferBenchmarkResult benchmark_buffer(std::uint64_t iterations,
                                       const std::function<void()>& check) {
    SensorBuffer buffer;
    SensorMessage msg;
    msg.set_source_id("bench");
    msg.set_protocol("mock");
    msg.timestamp = 0.0;
    msg.payload_size = 64;

    // The push time is the sum of the slices' times: the checks between slices are not pushes.
    std::int64_t push_ns = 0;
    std::uint64_t pushed = 0;
    do {
        const auto slice = std::min(iterations - pushed, kPushesPerCheck);
        const auto t0 = steady_ns();
        for (std::uint64_t i = 0; i < slice; ++i) {
            buffer.push(msg);
        }
        push_ns += steady_ns() - t0;
        pushed += slice;
        if (check && pushed < iterations) check();
    } while (pushed < iterations);
    const auto t1 = steady_ns();
    const auto drained = buffer.drain();
    const auto t2 = steady_ns();

    BufferBenchmarkResult result;
    result.iterations = iterations;
    result.push_time_us = push_ns / 1000;
    result.drain_time_us = (t2 - t1) / 1000;
    result.messages_drained = drained.size();
    // Plain IEEE division: a zero time gives +inf, or NaN when the count is zero as well.
    result.push_rate_mhz =
        static_cast<double>(iterations) / static_cast<double>(result.push_time_us);
    result.drain_rate_mhz =
        static_cast<double>(result.messages_drained) / static_cast<double>(result.drain_time_us);
    return result;
}

}  // namespace velto
