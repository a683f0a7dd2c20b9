// The Windows serial port: the only file of the Windows layer that makes system calls for a
// serial source, with the same interface as the Linux port. SerialPort is a move-only owner of one
// COM port handle, opened without sharing (Windows' own exclusive access) and for overlapped I/O,
// with one event for reads and one for writes; the serial driver's worker thread opens,
// configures, reads and closes it, in three open stages that fail separately (CreateFileA,
// GetCommState, SetCommState) so the driver can say which one failed. write() may run on another
// thread beside the worker's reads; the driver keeps the handle from being opened or closed
// meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <windows.h>

#include "core/unique_handle.hpp"
#include "drivers/serial_framing.hpp"
#include "drivers/serial_transfer.hpp"

namespace velto {

class SerialPort {
public:
    /// What one read() saw (kLost: an unplugged adapter, a closed driver, or a port that reports
    /// data but delivers none).
    using ReadStatus = SerialReadStatus;
    using ReadResult = SerialReadResult;
    using WriteResult = SerialWriteResult;

    /// "COM3" -> "\\.\COM3": the device namespace, which also reaches ports above COM9. A name
    /// already in that namespace is kept.
    static std::string device_path(std::string_view port);

    SerialPort() noexcept = default;
    ~SerialPort() = default;
    SerialPort(SerialPort&& other) noexcept = default;
    SerialPort& operator=(SerialPort&& other) noexcept = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Opens `path` for reading and writing without sharing. False (and closed) when the port
    /// cannot be opened or another program holds it; error() tells why.
    bool open(const std::string& path);
    /// Reads the port's current settings (DCB); false when the handle is not a serial port.
    bool read_settings();
    /// Binary mode at `baudrate` bits per second, with the character size, parity, stop bits and
    /// flow control of `framing` (8N1 and flow control as read by default), and the time-outs.
    /// False when the rate or the settings are refused.
    bool apply_settings(std::int32_t baudrate, const SerialFraming& framing = {});
    /// The settings apply_settings() writes, made from `dcb` as read. Wine keeps only part of
    /// them on a pseudo-terminal (it forces 8 bits and no parity), so the tests check the rest
    /// here.
    static void make_dcb(DCB& dcb, std::int32_t baudrate, const SerialFraming& framing);
    /// Discards what the device sent before now and nobody has read. False on failure.
    bool flush_input();
    /// Writes all of `data`, in writes that wait at most kSerialWaitSlice each, until a write
    /// fails, the port takes no byte for `idle_limit` (flow control holding it), or `stopped`
    /// returns true (asked between the writes that took nothing). Touches only the handle and
    /// the write event, so it may run beside read() on another thread.
    WriteResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds idle_limit,
                      const std::function<bool()>& stopped) const;
    /// Waits at most `timeout_ms` for the first byte, then reads whatever else is queued into
    /// `buffer`. kLost when the port has gone.
    ReadResult read(std::span<std::uint8_t> buffer, int timeout_ms);
    /// Accepted for the interface's sake: every read returns as soon as a byte is there.
    void set_read_latency(std::chrono::microseconds) noexcept {}
    /// The errno equivalent of the last failure (ENOENT, EBUSY, EINVAL, ...), for the open
    /// failure's advice; 0 for a port that reported data but delivered none.
    int error() const noexcept { return error_; }
    /// Why the last call failed, in the system's words.
    std::string failure_text() const;
    /// Closes the port. Safe when closed.
    void close() noexcept;

    bool is_open() const noexcept { return handle_.is_open(); }

private:
    /// How one overlapped transfer ended: `done` bytes moved; `ok` false on a failure (not on a
    /// time-out), with the system's error in `error`.
    struct Transfer {
        bool ok;
        DWORD done;
        DWORD error;
    };
    /// Starts a ReadFile (or WriteFile) of `size` bytes on the port with `event` and waits for
    /// it to end, which the port's time-outs bound.
    Transfer transfer(bool reading, void* data, DWORD size, HANDLE event) const noexcept;
    bool fail_with_last_error() noexcept;
    bool fail_with(DWORD error) noexcept;
    ReadResult read_failed(DWORD error) noexcept;
    bool set_wait(int timeout_ms) noexcept;
    ReadResult read_queued(std::span<std::uint8_t> buffer, std::size_t got);

    detail::UniqueHandle handle_;
    detail::UniqueHandle read_event_;   // signals the end of the worker's reads
    detail::UniqueHandle write_event_;  // signals the end of write()'s writes, on any thread
    DWORD system_error_ = 0;            // GetLastError() of the last failure
    int error_ = 0;
    bool have_settings_ = false;
    DCB settings_{};            // as read by read_settings()
    int wait_ms_ = -1;          // ReadTotalTimeoutConstant now set on the port; -1 before
    unsigned empty_reads_ = 0;  // reads in a row that returned early without a byte
};

}  // namespace velto
