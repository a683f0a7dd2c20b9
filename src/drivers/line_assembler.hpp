// Cuts the byte stream of a serial port into lines: a line feed ends a line, a carriage return is
// dropped wherever it stands, and every other byte (zero included) is kept, up to kMaxLineBytes
// per line; the rest of a longer line is dropped as it arrives, so a device that never sends a
// line feed cannot grow the line without bound. Plain state with no system calls, owned and used
// by one serial worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto {

class LineAssembler {
public:
    /// Most bytes a line keeps (64 KiB): far above any sensor record, and the payload published
    /// from a line is cut to 512 bytes anyway.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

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
    /// Appends the bytes of `run` (no line feed among them) that fit, without the CRs.
    void append(const std::uint8_t* run, std::size_t size, bool has_cr);

    std::string line_;           // a line that spans reads, gathered without its CRs
    std::string_view complete_;  // the completed line, in line_ or in the caller's bytes
};

}  // namespace velto
