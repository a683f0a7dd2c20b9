// Tells a consumer that records are queued, through a descriptor it can poll: an eventfd on
// Linux, owned here and closed with the signal (on Windows a manual-reset event, which wait()
// waits on; there is no descriptor to hand out there). Producers call notify() only on the transitions
// the consumer asked for (see DriverSink), never once per record; the consumer calls clear()
// before it re-arms. Any thread may call either; the descriptor itself is the only shared state.
#pragma once

#ifdef _WIN32
#include "core/unique_handle.hpp"
#endif

namespace velto {

class ReadySignal {
public:
    /// Throws std::system_error when the descriptor cannot be created.
    ReadySignal();
    ~ReadySignal();
    ReadySignal(const ReadySignal&) = delete;
    ReadySignal& operator=(const ReadySignal&) = delete;

    /// The descriptor that polls readable from notify() until clear(); -1 on Windows.
#ifdef _WIN32
    int fd() const noexcept { return -1; }
#else
    int fd() const noexcept { return fd_; }
#endif
    /// Makes the descriptor readable (a counter write; repeated calls stay one event).
    void notify() noexcept;
    /// Makes it unreadable again.
    void clear() noexcept;
    /// Waits up to `timeout_ms` for the descriptor to become readable; false on timeout or EINTR.
    bool wait(int timeout_ms) const noexcept;

private:
#ifdef _WIN32
    detail::UniqueHandle event_;  // signalled from notify() until clear()
#else
    int fd_ = -1;
#endif
};

}  // namespace velto
