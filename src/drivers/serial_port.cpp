#include "drivers/serial_port.hpp"

#include <asm/termbits.h>  // termios2, BOTHER; not <termios.h>, whose struct termios clashes
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "drivers/open_failure.hpp"

namespace velto {

std::string SerialPort::device_path(std::string_view port) {
    if (port.starts_with('/')) return std::string(port);
    return "/dev/" + std::string(port);
}

SerialPort::SerialPort() noexcept = default;

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::move(other.fd_)),
      error_(other.error_),
      failure_(other.failure_),
      exclusive_(std::exchange(other.exclusive_, false)),
      streaming_(std::exchange(other.streaming_, false)),
      settings_(std::move(other.settings_)),
      read_latency_(other.read_latency_),
      burst_end_(other.burst_end_),
      burst_bytes_(std::exchange(other.burst_bytes_, 0)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        error_ = other.error_;
        failure_ = other.failure_;
        exclusive_ = std::exchange(other.exclusive_, false);
        streaming_ = std::exchange(other.streaming_, false);
        settings_ = std::move(other.settings_);
        read_latency_ = other.read_latency_;
        burst_end_ = other.burst_end_;
        burst_bytes_ = std::exchange(other.burst_bytes_, 0);
    }
    return *this;
}

bool SerialPort::fail_with_errno() noexcept {
    error_ = errno;
    failure_ = Failure::kError;
    return false;
}

SerialPort::ReadResult SerialPort::failed(ReadStatus status, Failure failure, int error) noexcept {
    error_ = error;
    failure_ = failure;
    return {status, 0};
}

std::string SerialPort::failure_text() const {
    switch (failure_) {
        case Failure::kHangUp:
            return "the device hung up";
        case Failure::kEmptyRead:
            return "the device reported data but none came (disconnected)";
        case Failure::kError:
            break;
    }
    return detail::error_text(error_);
}

bool SerialPort::open(const std::string& path) {
    close();
    // O_NOCTTY: a terminal we read must never become our controlling terminal (a hang-up would
    // then signal the whole process). O_NONBLOCK: open() of a line without carrier would block
    // until carrier appears, out of reach of a stop request; reads wait in poll() instead.
    fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) return fail_with_errno();
    // Advisory lock, shared with every other process and driver that opens serial ports so;
    // LOCK_NB fails at once rather than waiting for the holder. Released in close().
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        fail_with_errno();
        close();
        return false;
    }
    // The terminal's own exclusive mode refuses later opens of the device by anyone who does not
    // take the lock. A path that is not a terminal has no such mode; the settings read that comes
    // next reports it. Undone with TIOCNXCL in close().
    if (::ioctl(fd_.get(), TIOCEXCL) == 0) {
        exclusive_ = true;
    } else if (errno != ENOTTY) {
        fail_with_errno();
        close();
        return false;
    }
    return true;
}

bool SerialPort::read_settings() {
    auto settings = std::make_unique<termios2>();
    if (!fd_) return false;
    if (::ioctl(fd_.get(), TCGETS2, settings.get()) != 0) return fail_with_errno();
    settings_ = std::move(settings);
    return true;
}

bool SerialPort::apply_settings(std::int32_t baudrate, const SerialFraming& framing) {
    // Zero would mean "hang up" to the terminal layer, and a negative rate is no rate at all.
    if (!fd_ || !settings_) return false;
    if (baudrate <= 0) {
        error_ = EINVAL;
        failure_ = Failure::kError;
        return false;
    }
    termios2 tio = *settings_;
    make_raw(tio, baudrate, framing);
    if (::ioctl(fd_.get(), TCSETS2, &tio) != 0) return fail_with_errno();
    return true;
}

void SerialPort::make_raw(termios2& tio, std::int32_t baudrate, const SerialFraming& framing) {
    // Local modes: no canonical line editing, echo or signal characters.
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    // Output: no post-processing (no NL to CR-NL).
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Input: no CR/NL translation, stripping, parity marking or break handling, so the bytes reach
    // the line assembly as sent. With parity on, INPCK checks it: a byte that fails arrives as a
    // zero byte instead of a wrong character. Software flow control (IXON/IXOFF, and IXANY,
    // which would let any byte restart output) only when asked for; otherwise as it was.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IUCLC | INPCK);
    if (framing.parity != Parity::kNone) tio.c_iflag |= static_cast<tcflag_t>(INPCK);
    if (framing.flow_control != FlowControl::kKeep) {
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        if (framing.flow_control == FlowControl::kXonXoff) {
            tio.c_iflag |= static_cast<tcflag_t>(IXON | IXOFF);
        }
    }
    // Control: character size, parity and stop bits as asked (8N1 by default; CMSPAR, mark and
    // space parity, is never on), receiver on, modem lines ignored. CRTSCTS (hardware flow
    // control) only when asked for; otherwise as it was. BOTHER takes the rate from
    // c_ispeed/c_ospeed, so standard and arbitrary rates go the same way; CIBAUD zero makes input
    // follow output.
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD |
                                          CIBAUD);
    tio.c_cflag |= kSizes[std::clamp(framing.bytesize, 5, 8) - 5];
    if (framing.parity != Parity::kNone) tio.c_cflag |= static_cast<tcflag_t>(PARENB);
    if (framing.parity == Parity::kOdd) tio.c_cflag |= static_cast<tcflag_t>(PARODD);
    if (framing.stopbits == 2) tio.c_cflag |= static_cast<tcflag_t>(CSTOPB);
    if (framing.flow_control != FlowControl::kKeep) {
        tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        if (framing.flow_control == FlowControl::kRtsCts) {
            tio.c_cflag |= static_cast<tcflag_t>(CRTSCTS);
        }
    }
    tio.c_cflag |= static_cast<tcflag_t>(CREAD | CLOCAL | BOTHER);
    tio.c_ispeed = static_cast<speed_t>(baudrate);
    tio.c_ospeed = static_cast<speed_t>(baudrate);

    // VMIN 0: a read returns whatever is queued, never waits for a byte count.
    tio.c_cc[VMIN] = 0;
    // VTIME 0: no inter-byte timer either; the 50 ms wait is poll()'s, so a stop request is seen.
    tio.c_cc[VTIME] = 0;
}

bool SerialPort::flush_input() {
    if (!fd_) return false;
    // tcflush(TCIFLUSH): the received bytes still queued in the terminal, and in the driver
    // below it, are dropped.
    if (::ioctl(fd_.get(), TCFLSH, TCIFLUSH) != 0) return fail_with_errno();
    return true;
}

SerialPort::WriteResult SerialPort::write(std::span<const std::uint8_t> data,
                                          std::chrono::milliseconds idle_limit,
                                          const std::function<bool()>& stopped) const {
    WriteResult out;
    if (!fd_) {
        out.error = EBADF;
        return out;
    }
    auto last_progress = std::chrono::steady_clock::now();
    while (out.written < data.size()) {
        const ssize_t put = ::write(fd_.get(), data.data() + out.written, data.size() - out.written);
        if (put > 0) {
            out.written += static_cast<std::size_t>(put);
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            out.error = errno;
            return out;
        }
        // The output queue is full (O_NONBLOCK): wait until it drains, in slices.
        if (stopped()) {
            out.stopped = true;
            return out;
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - last_progress);
        if (idle >= idle_limit) {
            out.timed_out = true;
            return out;
        }
        pollfd pfd{};
        pfd.fd = fd_.get();
        pfd.events = POLLOUT;
        const auto wait = std::min(kSerialWaitSlice, idle_limit - idle);
        const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            out.error = errno;
            return out;
        }
        if (ready > 0 && (pfd.revents & POLLOUT) == 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) {
            out.error = EIO;  // hung up: nothing will ever drain the queue
            return out;
        }
    }
    return out;
}

SerialPort::ReadResult SerialPort::read(std::span<std::uint8_t> buffer, int timeout_ms) {
    if (!fd_) return failed(ReadStatus::kFailed, Failure::kError, EBADF);
    // While data is streaming in, more is usually queued by the time the last bytes are
    // handled: read straight away, and wait in poll() only when nothing is there. Under a burst
    // this halves the system calls; a slow device costs one empty read per arrival. With VMIN
    // and VTIME zero an empty terminal reads 0 bytes, as a hung-up one does, so an empty read
    // goes on to poll(), which tells the two apart as before.
    if (streaming_) {
        streaming_ = false;
        if (const auto queued = read_queued(buffer)) return *queued;
        // The burst is read out. When bursts come close together, let the next ones gather
        // rather than wake for each of them; a hang-up meanwhile shows in poll() below.
        if (const auto pause = pause_after_burst(buffer.size()); pause.count() > 0) {
            std::this_thread::sleep_for(pause);
            if (const auto queued = read_queued(buffer)) return *queued;
        }
    }
    pollfd pfd{};
    pfd.fd = fd_.get();
    pfd.events = POLLIN;
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return {ReadStatus::kTimeout, 0};
        return failed(ReadStatus::kFailed, Failure::kError, errno);
    }
    if (ready == 0) return {ReadStatus::kTimeout, 0};
    // Hang-up or error without data still to read: the device is gone.
    if ((pfd.revents & POLLIN) == 0) {
        if ((pfd.revents & POLLNVAL) != 0) {
            return failed(ReadStatus::kFailed, Failure::kError, EBADF);
        }
        return failed(ReadStatus::kLost, Failure::kHangUp, 0);
    }

    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got > 0) return data_read(static_cast<std::size_t>(got));
    // Readable but no bytes: the device was disconnected.
    if (got == 0) return failed(ReadStatus::kLost, Failure::kEmptyRead, 0);
    if (errno == EINTR || errno == EAGAIN) return {ReadStatus::kTimeout, 0};
    return read_error(errno);
}

std::optional<SerialPort::ReadResult> SerialPort::read_queued(std::span<std::uint8_t> buffer) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got > 0) return data_read(static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR && errno != EAGAIN) return read_error(errno);
    return std::nullopt;
}

SerialPort::ReadResult SerialPort::read_error(int error) noexcept {
    // The errors of a device that has gone: unplugged (EIO on a hung-up terminal, ENXIO, ENODEV).
    const bool gone = error == EIO || error == ENXIO || error == ENODEV;
    return failed(gone ? ReadStatus::kLost : ReadStatus::kFailed, Failure::kError, error);
}

SerialPort::ReadResult SerialPort::data_read(std::size_t count) noexcept {
    streaming_ = true;
    burst_bytes_ += count;
    return {ReadStatus::kData, count};
}

std::chrono::microseconds SerialPort::pause_after_burst(std::size_t buffer_bytes) noexcept {
    // Shorter pauses cost about what the wake-up they save would.
    constexpr std::chrono::microseconds kShortestPause{50};
    const auto now = std::chrono::steady_clock::now();
    const auto since_last = std::chrono::duration_cast<std::chrono::microseconds>(now - burst_end_);
    const std::size_t bytes = std::exchange(burst_bytes_, 0);
    burst_end_ = now;
    // A burst after a quiet spell, or a slow device: the next byte is read the moment it comes.
    if (bytes == 0 || since_last >= read_latency_) return std::chrono::microseconds(0);
    // The time one buffer takes to fill at the rate the last burst came at, so that the next
    // read takes about a buffer's worth and a fast device never waits on a full kernel buffer.
    const auto fill = std::chrono::microseconds(static_cast<std::int64_t>(
        static_cast<double>(since_last.count()) * static_cast<double>(buffer_bytes) /
        static_cast<double>(bytes)));
    const auto pause = std::min(fill, read_latency_);
    return pause < kShortestPause ? std::chrono::microseconds(0) : pause;
}

void SerialPort::close() noexcept {
    if (!fd_) return;
    // The exclusive mode belongs to the terminal, not to this descriptor: left set, it would
    // refuse every later open by an unprivileged user. Pairs with TIOCEXCL in open().
    if (exclusive_) ::ioctl(fd_.get(), TIOCNXCL);
    // Pairs with the flock(LOCK_EX) in open(); close() would drop it too, this makes it explicit.
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
    exclusive_ = false;
    streaming_ = false;
    settings_.reset();
    burst_bytes_ = 0;
    burst_end_ = {};
}

}  // namespace velto
