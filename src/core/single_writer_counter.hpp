// Counters with one writer at a time: a ring's producer (producers take turns), a driver's worker
// thread. Other threads only read them, as statistics.
#pragma once

#include <atomic>
#include <cstdint>

namespace velto {

/// Adds `n` to `counter`, which only one thread at a time writes (successive writers are ordered
/// by a lock or a thread start), with a plain load and store. Readers on other threads still see
/// whole values; unlike a locked add, it does not make the writer wait for its earlier stores to
/// leave the store buffer.
inline void add_single_writer(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
    // Relaxed: a statistic, ordering nothing; the load reads this thread's own last store.
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace velto
