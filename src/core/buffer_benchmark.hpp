// Measures the ring's push and drain rates on the calling thread with a private SensorBuffer:
// one fixed message pushed `iterations` times into a ring nobody drains, then one drain. The push
// loop runs in slices with a caller's check between them, so a long run can be abandoned (the
// Python binding runs it without the interpreter lock and checks for Ctrl-C there).
#pragma once

#include <cstdint>
#include <functional>

namespace velto {

struct BufferBenchmarkResult {
    std::uint64_t iterations = 0;
    std::int64_t push_time_us = 0;
    std::int64_t drain_time_us = 0;
    /// Calls per microsecond; +inf for a positive count in 0 us, NaN for 0 calls in 0 us.
    double push_rate_mhz = 0.0;
    double drain_rate_mhz = 0.0;
    std::uint64_t messages_drained = 0;
};

/// Pushes between two calls of the check: about a millisecond at the ring's drop rate, so an
/// abandoned run stops within a few milliseconds while the checks cost nothing measurable.
constexpr std::uint64_t kPushesPerCheck = std::uint64_t{1} << 20;

/// Runs the benchmark. `check`, when given, is called after every kPushesPerCheck pushes except
/// the last, outside the timed intervals; an exception from it abandons the run and propagates.
/// Throws std::bad_alloc when the ring or the drain's vector cannot be allocated.
BufferBenchmarkResult benchmark_buffer(std::uint64_t iterations,
                                       const std::function<void()>& check = {});

}  // namespace velto
