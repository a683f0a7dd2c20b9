// The pause between two polls of the SPI and I2C workers, cut short by a stop request. Driver::stop
// sets a flag and joins without waking anyone, so the pause sleeps in short slices and checks the
// flag after each one: stop waits at most about one slice, whatever the poll interval.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace velto::detail {

/// Longest sleep between two checks of the stop flag.
constexpr std::chrono::microseconds kStopCheckSlice{1000};

/// Sleeps for `interval` on the steady clock, returning early once `stop_requested()` is true.
template <typename StopRequested>
void pause_unless_stopped(std::chrono::microseconds interval, StopRequested stop_requested) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, kStopCheckSlice));
    }
}

}  // namespace velto::detail
