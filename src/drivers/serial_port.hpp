// The Linux serial port: the only file that makes system calls for a serial source. SerialPort is
// a move-only owner of one open terminal descriptor, its advisory lock and its exclusive mode; the
// serial driver's worker thread opens, configures, reads and closes it, in three open stages that
// fail separately (open, settings read, settings write) so the driver can say which one failed.
// write() may run on another thread beside the worker's reads; the driver keeps the descriptor
// from being opened or closed meanwhile.
#pragma once

#ifdef _WIN32
#include "drivers/serial_port_win.hpp"
#else

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "drivers/serial_framing.hpp"
#include "drivers/serial_transfer.hpp"

// The kernel's terminal settings with free bit rates (<asm/termbits.h>). Only serial_port.cpp sees
// its definition: that header clashes with the C library's <termios.h> in any file holding both.
struct termios2;

namespace velto {

class SerialPort {
public:
    /// What one read() saw (kLost: hang-up, readable but no bytes, EIO, ENXIO, ENODEV).
    using ReadStatus = SerialReadStatus;
    using ReadResult = SerialReadResult;

    /// "ttyUSB0" -> "/dev/ttyUSB0"; a name starting with "/" is already a path.
    static std::string device_path(std::string_view port);

    SerialPort() noexcept;
    ~SerialPort();
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Opens `path` for reading and writing with exclusive access. False (and closed) when the
    /// device cannot be opened or another process or driver holds it; error() tells why.
    bool open(const std::string& path);
    /// Reads the terminal's current settings; false when the path is not a terminal.
    bool read_settings();
    /// Raw mode, receiver on, modem lines ignored, at `baudrate` bits per second, with the
    /// character size, parity, stop bits and flow control of `framing` (8N1 and flow control as
    /// read by default). False when the rate or the settings are refused.
    bool apply_settings(std::int32_t baudrate, const SerialFraming& framing = {});
    /// The settings apply_settings() writes, made from `tio` as read: raw mode, the rate and the
    /// framing. A pseudo-terminal keeps only part of them (it forces CS8 and no parity), so the
    /// tests check the character size and parity here.
    static void make_raw(termios2& tio, std::int32_t baudrate, const SerialFraming& framing);
    /// Discards what the device sent before now and nobody has read. False on failure.
    bool flush_input();

    using WriteResult = SerialWriteResult;
    /// Writes all of `data`, waiting while the port's output queue is full, until a write fails,
    /// the port takes no byte for `idle_limit` (flow control holding it), or `stopped` returns
    /// true (asked between waits of at most 50 ms). Touches only the descriptor, so it may run
    /// beside read() on another thread.
    WriteResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds idle_limit,
                      const std::function<bool()>& stopped) const;
    /// Waits at most `timeout_ms` for data, then reads what is there into `buffer`; right after
    /// a read that returned data, bytes already queued are read without waiting. kFailed on
    /// an error or a hang-up (device unplugged, other side of a pseudo-terminal closed).
    /// While bursts of data follow each other closer than the read latency, the read after a
    /// burst first pauses for about the time `buffer` takes to fill at the last burst's rate,
    /// at most the read latency, so that several arrivals are taken in one wake-up.
    ReadResult read(std::span<std::uint8_t> buffer, int timeout_ms);
    /// The longest pause of read() between bursts; zero reads every arrival at once. Kept
    /// across close() and open().
    void set_read_latency(std::chrono::microseconds latency) noexcept { read_latency_ = latency; }
    /// The errno of the last failed open, settings call or read; 0 for a hang-up or an empty
    /// read, which failure_text() words.
    int error() const noexcept { return error_; }
    /// Why the last read failed, or the system's text for error().
    std::string failure_text() const;
    /// Gives up the exclusive mode and the lock and closes. Safe when closed.
    void close() noexcept;

    bool is_open() const noexcept { return fd_.is_open(); }

private:
    enum class Failure { kError, kHangUp, kEmptyRead };

    /// Reads what is queued without waiting: the data or the failure, or nothing when the
    /// terminal is empty (VMIN and VTIME zero read 0 bytes then, as a hung-up one does).
    std::optional<ReadResult> read_queued(std::span<std::uint8_t> buffer);
    ReadResult data_read(std::size_t count) noexcept;
    std::chrono::microseconds pause_after_burst(std::size_t buffer_bytes) noexcept;
    ReadResult failed(ReadStatus status, Failure failure, int error) noexcept;
    ReadResult read_error(int error) noexcept;
    bool fail_with_errno() noexcept;

    UniqueFd fd_;
    int error_ = 0;
    Failure failure_ = Failure::kError;
    bool exclusive_ = false;  // TIOCEXCL taken; must be undone before the close
    bool streaming_ = false;  // the last read returned data: more is likely queued
    std::unique_ptr<termios2> settings_;  // as read by read_settings(), empty before
    std::chrono::microseconds read_latency_{0};
    std::chrono::steady_clock::time_point burst_end_{};  // when the last burst was read out
    std::size_t burst_bytes_ = 0;                         // bytes read since then
};

}  // namespace velto

#endif  // _WIN32
