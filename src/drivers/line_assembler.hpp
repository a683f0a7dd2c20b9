// Cuts the byte stream of a serial port into lines, at the line end the source is set to: with
// LineEnd::kLf a line feed ends a line and a carriage return is dropped wherever it stands; with
// kCr the same with the two bytes' roles swapped; with kCrLf only the pair CR LF ends a line, and
// a lone CR or LF is kept in it. Every other byte (zero included) is kept, up to kMaxLineBytes
// per line; the rest of a longer line is dropped as it arrives, so a device that never ends a
// line cannot grow it without bound. Plain state with no system calls, owned and used by one
// serial worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto {

/// Where a received line ends: "\n", "\r" or "\r\n".
enum class LineEnd : std::uint8_t { kLf, kCr, kCrLf };

class LineAssembler {
public:
    /// Most bytes a line keeps (64 KiB): far above any sensor record, and the payload published
    /// from a line is cut to 512 bytes anyway.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    explicit LineAssembler(LineEnd eol = LineEnd::kLf) noexcept;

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
        after_cr_ = false;
        cr_kept_ = false;
    }

private:
    /// take() for "\n" and "\r": `end_` ends a line, `drop_` is dropped anywhere.
    bool take_single(std::span<const std::uint8_t> bytes, std::size_t& pos);
    /// take() for "\r\n".
    bool take_pair(std::span<const std::uint8_t> bytes, std::size_t& pos);
    /// Appends the bytes of `run` (no line end among them) that fit, without `drop_` bytes
    /// when `has_drop`.
    void append(const std::uint8_t* run, std::size_t size, bool has_drop);

    LineEnd eol_;
    char end_;   // the byte that ends a line ("\r\n": its LF)
    char drop_;  // the byte dropped anywhere ("\r\n": none, never searched for)
    std::string line_;           // a line that spans reads, gathered without dropped bytes
    std::string_view complete_;  // the completed line, in line_ or in the caller's bytes
    // "\r\n" only: the last byte taken was a CR, and whether it was kept (it is not beyond the
    // limit), so that the LF after it can end the line and take the CR back out.
    bool after_cr_ = false;
    bool cr_kept_ = false;
};

}  // namespace velto
