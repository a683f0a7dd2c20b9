// What one read or one write of a serial port came to, and how long a port waits at a time:
// shared by the Linux port (serial_port.hpp) and the Windows one (serial_port_win.hpp), so the
// serial driver meets the same results on both. Plain values, made and read by the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace velto {

/// What one read saw.
/// kLost: the device is gone (hang-up, unplugged adapter, readable but no bytes); kFailed: any
/// other failed read, which the next read may not repeat.
enum class SerialReadStatus { kData, kTimeout, kFailed, kLost };

struct SerialReadResult {
    SerialReadStatus status;
    std::size_t count;  // bytes stored, 0 unless kData
};

/// How a write ended.
struct SerialWriteResult {
    std::size_t written = 0;
    int error = 0;           // errno of a failed write; EIO when the device hung up or went
    bool timed_out = false;  // the port took nothing for the whole idle limit
    bool stopped = false;    // the caller's stop check said so while the port was full
};

/// The longest single wait of a write on a full port: a stop request is seen within it.
constexpr std::chrono::milliseconds kSerialWaitSlice{50};

}  // namespace velto
