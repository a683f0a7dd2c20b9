#include "drivers/ready_signal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace velto {

#if defined(__linux__)

// Non-blocking, so clear() on an unsignalled descriptor returns at once; close-on-exec, so a
// child started by the program does not keep it.
ReadySignal::ReadySignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

void ReadySignal::notify() noexcept {
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, and then the descriptor is readable anyway.
    static_cast<void>(::write(fd_, &one, sizeof(one)));
}

void ReadySignal::clear() noexcept {
    std::uint64_t count = 0;
    // EAGAIN when nothing was signalled: already clear.
    static_cast<void>(::read(fd_, &count, sizeof(count)));
}

#else

// Only Linux has eventfd; elsewhere the runtime is built without a ready signal.
ReadySignal::ReadySignal() {
    throw std::system_error(ENOSYS, std::system_category(), "eventfd");
}
void ReadySignal::notify() noexcept {}
void ReadySignal::clear() noexcept {}

#endif

ReadySignal::~ReadySignal() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReadySignal::wait(int timeout_ms) const noexcept {
    pollfd entry{};
    entry.fd = fd_;
    entry.events = POLLIN;
    return ::poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace velto
