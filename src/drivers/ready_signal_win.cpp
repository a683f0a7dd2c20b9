#include "drivers/ready_signal.hpp"

#include <system_error>

namespace velto {

// Manual reset: the event stays signalled from notify() until clear(), however many waits see
// it, as the eventfd stays readable on Linux.
ReadySignal::ReadySignal() : event_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CreateEvent");
    }
}

ReadySignal::~ReadySignal() = default;

void ReadySignal::notify() noexcept { ::SetEvent(event_.get()); }

void ReadySignal::clear() noexcept { ::ResetEvent(event_.get()); }

bool ReadySignal::wait(int timeout_ms) const noexcept {
    // A negative time-out waits for ever, as poll() does.
    const DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    return ::WaitForSingleObject(event_.get(), timeout) == WAIT_OBJECT_0;
}

}  // namespace velto
