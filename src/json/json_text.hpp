// The text pieces the JSON writers share: string escapes, UTF-8 reading and writing, base64, and
// the shortest text of a double as Python's repr() writes it. Stateless; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto {

/// Appends \uXXXX (lower-case hex) for one UTF-16 code unit.
void append_u_escape(std::string& out, unsigned unit);

/// Appends `cp` (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

/// Reads one UTF-8 sequence from [p, end) (p < end) as a strict decoder accepts it: no overlong
/// forms, no surrogates, nothing past U+10FFFF. Returns its length with the code point in `cp`, or
/// returns 0 with `bad` set to the length of the maximal invalid prefix (which a "replace" decoder
/// turns into one U+FFFD).
std::size_t utf8_sequence(const std::uint8_t* p, const std::uint8_t* end, char32_t& cp,
                          std::size_t& bad) noexcept;

/// Appends `bytes` in standard base64 with padding.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

/// Python's repr() of a float: the shortest digits that read back as the same value, in fixed
/// notation with at least one decimal up to 16 digits before the point and from 3 zeros after it,
/// else as d.ddde+XX; NaN, Infinity and -Infinity as json.dumps writes them.
void append_python_float(double value, std::string& out);

/// The double float() makes of `token`, a text that already passed JSON's number grammar:
/// correctly rounded (integers past 2^53 included), and past the double range an infinity or a
/// zero, as float() gives them.
double json_number_value(std::string_view token);

}  // namespace velto
