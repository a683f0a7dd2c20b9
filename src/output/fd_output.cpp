#include "output/fd_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

namespace velto {

namespace {

std::uint64_t count_lines(const char* data, std::size_t size) {
    return static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
}

// What a user may ask of a pipe without privileges (/proc/sys/fs/pipe-max-size by default).
constexpr int kPipeBytes = 1 << 20;

[[noreturn]] void throw_errno(const std::string& action) {
    throw std::system_error(errno, std::system_category(), action);
}

}  // namespace

FdOutput::FdOutput(int fd, std::size_t max_pending_bytes) : max_pending_bytes_(max_pending_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("output descriptor " + std::to_string(fd));
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        mode_ = Mode::kFile;
        regular_file_ = S_ISREG(st.st_mode);
    } else if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::kSocket;
    } else {
        // O_NONBLOCK belongs to the open file description, which the caller's descriptor may
        // share with other processes (a shell's terminal, a pipeline): setting it there would
        // hand them EAGAIN. Opening the same pipe or terminal again gives a description of our
        // own. Where /proc is missing, or a FIFO has lost its reader, poll() guards each write.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        fd_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        mode_ = fd_ ? Mode::kNonBlocking : Mode::kPolled;
    }
    if (!fd_) {
        fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!fd_) throw_errno("duplicate output descriptor " + std::to_string(fd));
    }
#if defined(F_SETPIPE_SZ)
    if (S_ISFIFO(st.st_mode)) {
        // A pipe holds 64 KiB by default: at half a million lines a second the reader would be
        // woken every millisecond or so. A larger pipe lets it take bigger gulps, on a busy
        // machine too. Only a wish: refused (over the system's limit), the pipe stays as it is.
        ::fcntl(fd_.get(), F_SETPIPE_SZ, kPipeBytes);
    }
#endif
}

void FdOutput::write(const FormattedRun& run) {
    if (counters_.error != 0) {
        counters_.records_dropped += run.size();
        return;
    }
    // Move what is still unsent to the front once it is the smaller part, so the buffer does not
    // creep forward while a slow reader keeps a little of it pending.
    if (sent_ > 0 && sent_ >= pending_.size() / 2) {
        pending_.erase(0, sent_);
        sent_ = 0;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (pending_.size() - sent_ >= max_pending_bytes_) {
            ++counters_.records_dropped;
            continue;
        }
        pending_.append(run.line(i));
    }
}

void FdOutput::flush() {
    if (counters_.error == 0) send_pending();
}

bool FdOutput::send_pending() {
    while (sent_ < pending_.size()) {
        const char* data = pending_.data() + sent_;
        std::size_t size = pending_.size() - sent_;
        ssize_t written = 0;
        if (mode_ == Mode::kSocket) {
            // MSG_NOSIGNAL: a peer that has gone is an EPIPE to report, not a SIGPIPE.
            written = ::send(fd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (mode_ == Mode::kPolled) {
                pollfd ready{fd_.get(), POLLOUT, 0};
                if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLOUT) == 0) {
                    if (ready.revents & (POLLERR | POLLHUP)) {
                        fail(EPIPE);
                    }
                    return false;
                }
                // A pipe that polls writable has room for PIPE_BUF bytes, so this cannot block.
                size = std::min<std::size_t>(size, PIPE_BUF);
            }
            written = ::write(fd_.get(), data, size);
        }
        if (written > 0) {
            const auto n = static_cast<std::size_t>(written);
            counters_.records_written += count_lines(data, n);
            counters_.bytes_written += n;
            sent_ += n;
            const auto* last = static_cast<const char*>(::memrchr(data, '\n', n));
            partial_ = last == nullptr ? partial_ + n : static_cast<std::size_t>(data + n - last - 1);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        fail(written < 0 ? errno : EIO);
        return false;
    }
    pending_.clear();
    sent_ = 0;
    return true;
}

void FdOutput::finish(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (counters_.error == 0 && !send_pending()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd_.get(), POLLOUT, 0};
        // Woken by room for more, by a reader that went away (POLLERR), or by the deadline.
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
    cut_partial_line();
    drop_pending();
}

void FdOutput::drop_pending() {
    // A line cut by a partial write counts as dropped: its newline is among the unsent bytes.
    counters_.records_dropped += count_lines(pending_.data() + sent_, pending_.size() - sent_);
    pending_.clear();
    sent_ = 0;
}

void FdOutput::cut_partial_line() {
    if (!regular_file_ || partial_ == 0) return;
    // The description's offset is just past the last byte written (O_APPEND included), so the
    // line cut short ends there. Another writer of the same file could only make this offset
    // stale by writing past it, which a full disk has just refused.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    const auto cut = static_cast<off_t>(partial_);
    if (end >= cut && ::ftruncate(fd_.get(), end - cut) == 0) {
        ::lseek(fd_.get(), end - cut, SEEK_SET);
        counters_.bytes_written -= partial_;
        partial_ = 0;
        return;
    }
    spdlog::error("JSON lines output: cannot remove the last, incomplete line: {}",
                  std::system_category().message(errno));
}

void FdOutput::fail(int error) {
    counters_.error = error;
    // The line the failed write cut short counts as dropped (its newline is among the unsent
    // bytes, see drop_pending()); the file keeps only whole lines.
    cut_partial_line();
    drop_pending();
    // A reader that has gone is how a pipeline such as `velto run | head` ends; the caller
    // reports it. Anything else (a full disk, an I/O error) is logged here, once.
    if (error != EPIPE) {
        spdlog::error("JSON lines output: write failed: {}", std::system_category().message(error));
    }
}

}  // namespace velto
