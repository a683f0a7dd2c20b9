// The Windows serial port: the only file of the Windows layer that makes system calls for a
// serial source, with the same interface as the Linux port. SerialPort is a move-only owner of one
// COM port handle, opened without sharing (Windows' own exclusive access); the serial driver's
// worker thread opens, configures, reads and closes it, in three open stages that fail separately
// (CreateFileA, GetCommState, SetCommState) so the driver can say which one failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <windows.h>

#include "core/unique_handle.hpp"

namespace velto {

class SerialPort {
public:
    /// What one read() saw.
    /// kLost: the device is gone (unplugged adapter, closed driver, or a port that reports data
    /// but delivers none); kFailed: any other failed read, which the next read may not repeat.
    enum class ReadStatus { kData, kTimeout, kFailed, kLost };
    struct ReadResult {
        ReadStatus status;
        std::size_t count;  // bytes stored, 0 unless kData
    };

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
    /// 8N1 at `baudrate` bits per second, flow control as read, binary mode, and the read
    /// time-outs. False when the rate or the settings are refused.
    bool apply_settings(std::int32_t baudrate);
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
    bool fail_with_last_error() noexcept;
    ReadResult read_failed() noexcept;
    bool set_wait(int timeout_ms) noexcept;
    ReadResult read_queued(std::span<std::uint8_t> buffer, std::size_t got);

    detail::UniqueHandle handle_;
    DWORD system_error_ = 0;  // GetLastError() of the last failure
    int error_ = 0;
    bool have_settings_ = false;
    DCB settings_{};            // as read by read_settings()
    int wait_ms_ = -1;          // ReadTotalTimeoutConstant now set on the port; -1 before
    unsigned empty_reads_ = 0;  // reads in a row that returned early without a byte
};

}  // namespace velto
