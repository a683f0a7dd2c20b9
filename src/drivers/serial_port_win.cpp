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

// The characters that stop and restart output under software flow control (DC3 and DC1).
constexpr char kXoff = 0x13;
constexpr char kXon = 0x11;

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

bool SerialPort::fail_with(DWORD error) noexcept {
    system_error_ = error;
    error_ = errno_for(error);
    return false;
}

bool SerialPort::fail_with_last_error() noexcept { return fail_with(::GetLastError()); }

std::string SerialPort::failure_text() const {
    if (system_error_ != 0) return detail::windows_error_text(system_error_);
    if (error_ == 0) return "the device reported data but none came (disconnected)";
    return detail::error_text(error_);
}

bool SerialPort::open(const std::string& path) {
    close();
    // No sharing: Windows refuses every other open of the port while this handle lives, which is
    // the exclusive access the Linux port gets from its lock. Overlapped: a write from another
    // thread goes on beside a waiting read (a port opened for plain blocking I/O serves one call
    // at a time); every transfer still waits for its end, bounded by the port's time-outs.
    handle_ = detail::UniqueHandle(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                                 nullptr));
    if (!handle_) return fail_with_last_error();
    // Manual-reset events, unsignalled: each ReadFile or WriteFile resets its own before it starts.
    read_event_ = detail::UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    write_event_ = detail::UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!read_event_ || !write_event_) {
        fail_with_last_error();
        close();
        return false;
    }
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

bool SerialPort::apply_settings(std::int32_t baudrate, const SerialFraming& framing) {
    if (!handle_ || !have_settings_) return false;
    if (baudrate <= 0) return fail_with(ERROR_INVALID_PARAMETER);
    DCB dcb = settings_;
    make_dcb(dcb, baudrate, framing);
    if (!::SetCommState(handle_.get(), &dcb)) return fail_with_last_error();
    // Without time-outs of our own a read could wait for ever (all zero, the default, waits
    // until the buffer is full), out of reach of a stop request: a port whose time-outs cannot be
    // set is not used.
    wait_ms_ = -1;
    return set_wait(kFirstWaitMs);
}

void SerialPort::make_dcb(DCB& dcb, std::int32_t baudrate, const SerialFraming& framing) {
    dcb.BaudRate = static_cast<DWORD>(baudrate);
    // Binary mode is the only one Windows supports; no end-of-file character ends a read.
    dcb.fBinary = TRUE;
    dcb.ByteSize = static_cast<BYTE>(std::clamp(framing.bytesize, 5, 8));
    // With parity on, fParity checks it, as INPCK does on Linux. (Mark and space parity are
    // never used.)
    switch (framing.parity) {
        case Parity::kNone:
            dcb.Parity = NOPARITY;
            break;
        case Parity::kEven:
            dcb.Parity = EVENPARITY;
            break;
        case Parity::kOdd:
            dcb.Parity = ODDPARITY;
            break;
    }
    dcb.fParity = framing.parity != Parity::kNone;
    // Two stop bits with 5-bit characters are one and a half on a UART (Linux's CSTOPB gives the
    // same); Windows refuses TWOSTOPBITS there and names the half.
    if (framing.stopbits == 2) {
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    } else {
        dcb.StopBits = ONESTOPBIT;
    }
    // Flow control as asked; with no "flow_control" option every flag stays as read. Hardware:
    // send only while CTS is up (fOutxCtsFlow), and lower RTS when our input queue fills
    // (RTS_CONTROL_HANDSHAKE); otherwise RTS stays up. Software: XOFF/XON stop and restart our
    // output (fOutX) and are sent when our input queue fills and drains (fInX). DSR never holds
    // the output back when flow control is chosen: Linux has no such flow control either.
    if (framing.flow_control != FlowControl::kKeep) {
        const bool hardware = framing.flow_control == FlowControl::kRtsCts;
        const bool software = framing.flow_control == FlowControl::kXonXoff;
        dcb.fOutxCtsFlow = hardware;
        dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fOutX = software;
        dcb.fInX = software;
        if (software) {
            dcb.XonChar = kXon;
            dcb.XoffChar = kXoff;
        }
    }
    // The bytes reach the line assembly as sent: NUL bytes are kept (fNull), a byte with a parity
    // error is not replaced (fErrorChar), and a line error does not fail every later read until
    // it is cleared (fAbortOnError).
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
}

bool SerialPort::flush_input() {
    if (!handle_) return fail_with(ERROR_INVALID_HANDLE);
    // The received bytes still queued in the driver are dropped; a read under way is not ended.
    if (!::PurgeComm(handle_.get(), PURGE_RXCLEAR)) return fail_with_last_error();
    return true;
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
    // A write ends after one wait slice whatever its length, with the bytes the port took by
    // then: write() asks its stop check and measures progress between writes.
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(kSerialWaitSlice.count());
    if (!::SetCommTimeouts(handle_.get(), &timeouts)) return fail_with_last_error();
    wait_ms_ = wait_ms;
    return true;
}

SerialPort::Transfer SerialPort::transfer(bool reading, void* data, DWORD size,
                                          HANDLE event) const noexcept {
    // The OVERLAPPED lives on this stack frame: the call waits for the transfer's end (bounded
    // by the port's time-outs) before it returns, so the system never writes to it afterwards.
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const BOOL started =
        reading ? ::ReadFile(handle_.get(), data, size, nullptr, &overlapped)
                : ::WriteFile(handle_.get(), data, size, nullptr, &overlapped);
    if (!started) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return {false, 0, error};
    }
    DWORD done = 0;
    if (::GetOverlappedResult(handle_.get(), &overlapped, &done, TRUE)) return {true, done, 0};
    const DWORD error = ::GetLastError();
    // A transfer that ran out of time is no failure: Windows ends it successfully with the bytes
    // moved so far, Wine fails it with a time-out error and the same count.
    if (error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT) return {true, done, 0};
    return {false, done, error};
}

SerialPort::ReadResult SerialPort::read_failed(DWORD error) noexcept {
    fail_with(error);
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
        // A failure here hands on the bytes already read; it shows again at the next read.
        got += transfer(true, buffer.data() + got, want, read_event_.get()).done;
    }
    return {ReadStatus::kData, got};
}

SerialPort::ReadResult SerialPort::read(std::span<std::uint8_t> buffer, int timeout_ms) {
    if (!handle_ || buffer.empty()) {
        system_error_ = 0;
        error_ = EBADF;
        return {ReadStatus::kFailed, 0};
    }
    if (!set_wait(timeout_ms)) return read_failed(system_error_);
    // Bytes already queued are read at once.
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_.get(), &errors, &status)) return read_failed(::GetLastError());
    if (status.cbInQue > 0) return read_queued(buffer, 0);

    // Nothing queued: wait for one byte, at most the time-out.
    const auto started = std::chrono::steady_clock::now();
    const Transfer first = transfer(true, buffer.data(), 1, read_event_.get());
    if (!first.ok) return read_failed(first.error);
    if (first.done == 1) {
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

SerialPort::WriteResult SerialPort::write(std::span<const std::uint8_t> data,
                                          std::chrono::milliseconds idle_limit,
                                          const std::function<bool()>& stopped) const {
    WriteResult out;
    if (!handle_) {
        out.error = EBADF;
        return out;
    }
    auto last_progress = std::chrono::steady_clock::now();
    while (out.written < data.size()) {
        const auto size =
            static_cast<DWORD>(std::min<std::size_t>(data.size() - out.written, MAXDWORD));
        const auto started = std::chrono::steady_clock::now();
        // WriteFile does not change the bytes; its parameter is not const for historical reasons.
        const Transfer put = transfer(
            false, const_cast<std::uint8_t*>(data.data() + out.written), size, write_event_.get());
        out.written += put.done;
        if (!put.ok) {
            // A port whose device has gone says so in many words; the caller hears "I/O error",
            // as from a hung-up terminal on Linux.
            out.error = port_gone(put.error) ? EIO : errno_for(put.error);
            return out;
        }
        const auto now = std::chrono::steady_clock::now();
        if (put.done > 0) {
            last_progress = now;
            continue;
        }
        // The port took nothing for a whole write time-out (its output queue is full).
        if (stopped()) {
            out.stopped = true;
            return out;
        }
        const auto idle = now - last_progress;
        if (idle >= idle_limit) {
            out.timed_out = true;
            return out;
        }
        // A write that gave up at once, without its time-out, would spin: the rest of the slice
        // is waited out here.
        const auto spent = now - started;
        if (spent < kSerialWaitSlice) {
            ::Sleep(static_cast<DWORD>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::min<std::chrono::steady_clock::duration>(kSerialWaitSlice - spent,
                                                                  idle_limit - idle))
                    .count()));
        }
    }
    return out;
}

void SerialPort::close() noexcept {
    handle_.reset();
    read_event_.reset();
    write_event_.reset();
    have_settings_ = false;
    wait_ms_ = -1;
    empty_reads_ = 0;
}

}  // namespace velto
