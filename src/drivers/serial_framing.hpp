// How a serial source's bytes are framed and exchanged beyond the line speed: character size,
// parity, stop bits, flow control, where a received line ends, whether bytes the device queued
// before the open are discarded, and the text sent to the device after every open. Read and
// range-checked once from the source's options on the runtime's thread (a value out of range
// throws the JSON library's type_error 302, naming the option); the serial worker applies them
// on every open, reconnects included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/line_assembler.hpp"

namespace velto {

enum class Parity : std::uint8_t { kNone, kEven, kOdd };

/// kKeep leaves the terminal's flow-control flags as the port has them (no "flow_control" key).
enum class FlowControl : std::uint8_t { kKeep, kNone, kRtsCts, kXonXoff };

struct SerialFraming {
    /// Longest "init" text: sent while the worker is not reading, so it stays short.
    static constexpr std::size_t kMaxInitBytes = 4096;

    int bytesize = 8;                               // "bytesize", 5 .. 8
    Parity parity = Parity::kNone;                  // "parity": "none", "even", "odd"
    int stopbits = 1;                               // "stopbits", 1 or 2
    FlowControl flow_control = FlowControl::kKeep;  // "flow_control": "none", "rtscts", "xonxoff"
    LineEnd eol = LineEnd::kLf;                     // "eol": "\n", "\r", "\r\n"
    bool flush_on_open = false;                     // "flush_on_open"
    std::string init;                               // "init", sent as is after each open
};

SerialFraming read_serial_framing(const nlohmann::json& options);

}  // namespace velto
