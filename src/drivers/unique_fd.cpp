#include "drivers/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace velto::detail {

void UniqueFd::reset() noexcept {
    if (fd_ < 0) return;
    // close() may change errno, which a caller may still be about to report.
    const int saved = errno;
    if (io_ != nullptr) {
        io_->close(fd_);
    } else {
        ::close(fd_);
    }
    errno = saved;
    fd_ = -1;
    io_ = nullptr;
}

}  // namespace velto::detail
