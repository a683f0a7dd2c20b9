// Measures the ring's push and drain rates on the calling thread with a private SensorBuffer:
// one fixed message pushed `iterations` times into a ring nobody drains, then one drain.
#pragma once

#include <cstdint>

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

/// Throws std::bad_alloc when the ring or the drain's vector cannot be allocated.
BufferBenchmarkResult benchmark_buffer(std::uint64_t iterations);

}  // namespace velto
