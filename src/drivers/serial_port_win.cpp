#include "drivers/serial_port.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/windows_error.hpp"
#include "drivers/open_failure.hpp"

namespace velto {
namespace {

// The four characters \\.\ put a name in the device namespace.
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// The read time-out set with the settings, until the first read sets its own.
constexpr int kFirstWaitMs = 50;

// A read that comes back without a byte this much sooner than its time-out did not wait at all.
// Three of them in a row mean the port can no longer wait for data: its device has gone.
constexpr int kEarlyReturnDivisor = 4;
constexpr unsigned kEarlyReturnsForLoss = 3;

// The open failure's advice speaks errno; these are the Windows errors a serial open or read
// meets, as the errno a user would see for the same cause on Linux.
int errno_for(DWORD error) noexcept {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:  // a COM port opened by another program refuses a second open
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return EBUSY;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_INVALID_FUNCTION:  // comm calls on a handle that is not a serial port
        case ERROR_NOT_SUPPORTED:
            return ENOTTY;
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
            return ENODEV;
        default:
            return EIO;
    }
}

// The errors of a port whose device has gone: a USB adapter pulled out (its driver fails every
// call with access denied, a bad command or a removed device) or a handle the system closed.
bool port_gone(DWORD error) noexcept {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
        case ERROR_NOT_READY:
        case ERROR_INVALID_HANDLE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_BROKEN_PIPE:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string SerialPort::device_path(std::string_view port) {
    if (port.starts_with(kDevicePrefix)) return std::string(port);
    return std::string(kDevicePrefix) + std::string(port);
}

bool SerialPort::fail_with_last_error() noexcept {
    system_error_ = ::GetLastError();
    error_ = errno_for(system_error_);
    return false;
}

std::string SerialPort::failure_text() const {
    if (system_error_ != 0) return detail::windows_error_text(system_error_);
    if (error_ == 0) return "the device reported data but none came (disconnected)";
    return detail::error_text(error_);
}

bool SerialPort::open(const std::string& path) {
    close();
    // No sharing: Windows refuses every other open of the port while this handle lives, which is
    // the exclusive access the Linux port gets from its lock. No flags: plain blocking reads,
    // bounded by the time-outs set in apply_settings().
    handle_ = detail::UniqueHandle(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle_) return fail_with_last_error();
    return true;
}

bool SerialPort::read_settings() {
    if (!handle_) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!::GetCommState(handle_.get(), &dcb)) return fail_with_last_error();
    settings_ = dcb;
    have_settings_ = true;
    return true;
}

bool SerialPort::apply_settings(std::int32_t baudrate) {
    if (!handle_ || !have_settings_) return false;
    if (baudrate <= 0) {
        system_error_ = 0;
        error_ = EINVAL;
        return false;
    }
    DCB dcb = settings_;
    dcb.BaudRate = static_cast<DWORD>(baudrate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // The bytes reach the line assembly as sent: NUL bytes are kept (fNull), a byte with a parity
    // error is not replaced (fErrorChar), and a line error does not fail every later read until
    // it is cleared (fAbortOnError). Flow control (fOutxCtsFlow, fRtsControl, fInX, fOutX, ...)
    // stays as read.
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(handle_.get(), &dcb)) return fail_with_last_error();
    // Without time-outs of our own a read could wait for ever (all zero, the default, waits
    // until the buffer is full), out of reach of a stop request: a port whose time-outs cannot be
    // set is not used.
    wait_ms_ = -1;
    return set_wait(kFirstWaitMs);
}

bool SerialPort::set_wait(int timeout_ms) noexcept {
    const int wait_ms = std::max(timeout_ms, 1);
    if (wait_ms == wait_ms_) return true;
    COMMTIMEOUTS timeouts{};
    // No gap timer between bytes: a waiting read asks for one byte, which completes it, and the
    // reads that follow ask only for bytes already queued, so the timer would never run.
    timeouts.ReadIntervalTimeout = 0;
    // The wait does not grow with the number of bytes asked for: one byte is asked for.
    timeouts.ReadTotalTimeoutMultiplier = 0;
    // The longest wait for the first byte: a stop request is seen within it. (The form "return
    // on the first byte", MAXDWORD/MAXDWORD/n, would also do on Windows, but Wine waits the whole
    // n ms with it even when bytes come, which the tests under Wine would measure.)
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(wait_ms);
    // The port is never written: no write time-outs.
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!::SetCommTimeouts(handle_.get(), &timeouts)) return fail_with_last_error();
    wait_ms_ = wait_ms;
    return true;
}

SerialPort::ReadResult SerialPort::read_failed() noexcept {
    fail_with_last_error();
    return {port_gone(system_error_) ? ReadStatus::kLost : ReadStatus::kFailed, 0};
}

SerialPort::ReadResult SerialPort::read_queued(std::span<std::uint8_t> buffer, std::size_t got) {
    // Whatever else is queued comes in the same read; ReadFile does not wait for bytes that are
    // already there. ClearCommError also clears line errors, which would otherwise be reported
    // by the next read.
    DWORD errors = 0;
    COMSTAT status{};
    if (got < buffer.size() && ::ClearCommError(handle_.get(), &errors, &status) &&
        status.cbInQue > 0) {
        const auto want = static_cast<DWORD>(
            std::min<std::size_t>(status.cbInQue, std::min<std::size_t>(buffer.size() - got,
                                                                        MAXDWORD)));
        DWORD more = 0;
        if (!::ReadFile(handle_.get(), buffer.data() + got, want, &more, nullptr)) {
            // The bytes already read are handed on; the failure shows again at the next read.
            return {ReadStatus::kData, got};
        }
        got += more;
    }
    return {ReadStatus::kData, got};
}

SerialPort::ReadResult SerialPort::read(std::span<std::uint8_t> buffer, int timeout_ms) {
    if (!handle_ || buffer.empty()) {
        system_error_ = 0;
        error_ = EBADF;
        return {ReadStatus::kFailed, 0};
    }
    if (!set_wait(timeout_ms)) return read_failed();
    // Bytes already queued are read at once.
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_.get(), &errors, &status)) return read_failed();
    if (status.cbInQue > 0) return read_queued(buffer, 0);

    // Nothing queued: wait for one byte, at most the time-out.
    const auto started = std::chrono::steady_clock::now();
    DWORD got = 0;
    if (!::ReadFile(handle_.get(), buffer.data(), 1, &got, nullptr)) return read_failed();
    if (got == 1) {
        empty_reads_ = 0;
        return read_queued(buffer, 1);
    }
    // No byte. A read that returned well before its time-out did not wait: a port whose device
    // has gone (a closed pseudo-terminal under Wine, for one) answers every read at once.
    const auto waited = std::chrono::steady_clock::now() - started;
    if (wait_ms_ >= kEarlyReturnDivisor &&
        waited < std::chrono::milliseconds(wait_ms_ / kEarlyReturnDivisor)) {
        if (++empty_reads_ >= kEarlyReturnsForLoss) {
            empty_reads_ = 0;
            system_error_ = 0;
            error_ = 0;
            return {ReadStatus::kLost, 0};
        }
    } else {
        empty_reads_ = 0;
    }
    return {ReadStatus::kTimeout, 0};
}

void SerialPort::close() noexcept {
    handle_.reset();
    have_settings_ = false;
    wait_ms_ = -1;
    empty_reads_ = 0;
}

}  // namespace velto
