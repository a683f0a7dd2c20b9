// Cuts the byte stream of a serial port into lines: a line feed ends a line, a carriage return is
// dropped wherever it stands, every other byte (zero included) is kept, and a line has no length
// limit. Plain state with no system calls, owned and used by one serial worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto {

class LineAssembler {
public:
    /// Takes bytes from `bytes`, starting at `pos`, until a non-empty line is complete or the
    /// bytes run out; `pos` is left just past the last byte taken. True when line() holds a
    /// complete line, which the caller hands on and then clears with next_line().
    bool take(std::span<const std::uint8_t> bytes, std::size_t& pos);

    /// The line completed by take(); only meaningful after take() returned true, and only until
    /// `bytes` change: a line that lay whole in them is not copied.
    std::string_view line() const noexcept { return complete_; }
    /// Starts the next line. Also drops a partial line (after a failed read).
    void next_line() noexcept {
        line_.clear();
        complete_ = {};
    }

private:
    std::string line_;           // a line that spans reads, gathered without its CRs
    std::string_view complete_;  // the completed line, in line_ or in the caller's bytes
};

}  // namespace velto
