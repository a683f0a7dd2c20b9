#include "core/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace velto {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // close() may change errno, which a caller may still be about to report.
        const int saved = errno;
        if (closer_ != nullptr) {
            closer_->close(fd_);
        } else {
            ::close(fd_);
        }
        errno = saved;
    }
    fd_ = fd;
    closer_ = nullptr;
}

}  // namespace velto
