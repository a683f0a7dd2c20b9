#include "json/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace velto {

namespace {
// Lower-case digits, indexed by one nibble of a code unit.
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void append_u_escape(std::string& out, unsigned unit) {
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
                          kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
    out.append(text, sizeof text);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Each range takes one more byte. The lead byte carries the top bits and each continuation
        // byte six more under 0x80, so U+00E9 gives 0xc3 0xa9.
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::size_t utf8_sequence(const std::uint8_t* p, const std::uint8_t* end, char32_t& cp,
                          std::size_t& bad) noexcept {
    const std::uint8_t lead = p[0];
    std::size_t need = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80, high = 0xbf;  // the allowed range of the second byte
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        need = 1;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 2;
        value = lead & 0x0fu;
        if (lead == 0xe0) low = 0xa0;   // shorter forms are overlong
        if (lead == 0xed) high = 0x9f;  // U+D800..U+DFFF are surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 3;
        value = lead & 0x07u;
        if (lead == 0xf0) low = 0x90;   // overlong
        if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
    } else {
        // Bytes 0x80 to 0xc1 and 0xf5 upward never start a valid sequence, so each is an invalid
        // stretch of one byte.
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // A sequence cut short by the end reports the bytes seen so far as one invalid stretch: a
        // trailing E2 82 gives bad = 2.
        if (p + i >= end) {
            bad = i;
            return 0;
        }
        const std::uint8_t byte = p[i];
        // Only the second byte has the narrowed range; later bytes need only be continuation
        // bytes. E0 80 fails here with bad = 1, so the lead alone becomes one U+FFFD and the 80 is
        // read again as a stretch of its own.
        if (i == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xbf)) {
            bad = i;
            return 0;
        }
        // Six bits are added per byte: E2 82 AC builds 0x2, then 0x82, then 0x20ac, and the
        // function returns 3.
        value = (value << 6) | (byte & 0x3fu);
    }
    cp = value;
    return need + 1;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                              kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
        out.append(quad, 4);
    }
    // One or two leftover bytes are padded with '='. The single byte 0x4d gives TQ==, and two
    // bytes give three characters and one '='.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = unsigned{bytes[i]} << 16;
        if (rest == 2) v |= unsigned{bytes[i + 1]} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

namespace {

// The shortest digits of a finite, non-zero double that read back as the same value (std::to_chars
// without a precision), laid out as repr() does: fixed notation with at least one decimal for
// decimal exponents -4 < e <= 16, else as d.ddde+XX.
void append_shortest(double value, std::string& out) {
    char text[32];
    // Without a precision, to_chars gives the shortest digits that read back as the same double;
    // 32 bytes hold the longest of them with sign, point and exponent.
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    // [-]d[.ddd]e(+|-)dd
    const std::string_view sci(text, static_cast<std::size_t>(result.ptr - text));
    const std::size_t e = sci.find('e');
    std::size_t first = 0;
    if (sci[0] == '-') {
        out += '-';
        first = 1;
    }
    char digits[20];
    std::size_t count = 0;
    for (std::size_t i = first; i < e; ++i) {
        if (sci[i] != '.') digits[count++] = sci[i];
    }
    int exponent = 0;
    // The read starts past 'e' and any '+', because from_chars takes a leading '-' but not a '+'.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const int point = exponent + 1;  // digits before the decimal point
    const std::string_view d(digits, count);
    // Some traced cases: 1e16 has point 17 and prints 1e+16, and 1e-5 has point -4 and prints
    // 1e-05. 0.0001 has point -3 and prints 0.0001, 1e15 is padded to 1000000000000000.0, and
    // 123.45 splits its digits after the third.
    if (point <= -4 || point > 16) {
        out += d[0];
        if (count > 1) {
            out += '.';
            out.append(d.substr(1));
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(d);
    } else if (static_cast<std::size_t>(point) >= count) {
        out.append(d);
        out.append(static_cast<std::size_t>(point) - count, '0');
        out += ".0";
    } else {
        out.append(d.substr(0, static_cast<std::size_t>(point)));
        out += '.';
        out.append(d.substr(static_cast<std::size_t>(point)));
    }
}

}  // namespace

void append_python_float(double value, std::string& out) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // Zero is written here because the layout below takes only non-zero values; the sign bit keeps
    // -0.0.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    append_shortest(value, out);
}

double json_number_value(std::string_view token) {
    const char* p = token.data();
    const char* const end = p + token.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    // The digits are gathered for the exact fast path below; a 20th significant digit rules it out.
    std::uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    // Leading zeros leave mantissa at 0 and are not counted, so 0.00125 counts three digits. Once
    // 19 digits are counted, any further digit sets the count to 20 and leaves mantissa unchanged.
    const auto take = [&](char c) {
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            if (mantissa != 0) ++digits;
        } else {
            digits = 20;
        }
    };
    for (; p != end && *p >= '0' && *p <= '9'; ++p) take(*p);
    if (p != end && *p == '.') {
        for (++p; p != end && *p >= '0' && *p <= '9'; ++p) {
            take(*p);
            // Each fraction digit lowers the decimal exponent by one: 12.5 gives mantissa 125 and
            // exponent -1.
            --exponent;
        }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool minus = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-')) ++p;
        int written = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
            // Exponent digits stop accumulating once the value reaches 10000, far past the double
            // range, so a long exponent cannot overflow the int.
            if (written < 10000) written = written * 10 + (*p - '0');
        }
        exponent += minus ? -written : written;
    }
    // Clinger's fast path: a mantissa up to 2^53 and a power of ten up to 22 are both exact
    // doubles, so one multiplication or division rounds correctly, like the full conversion.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 &&
        exponent <= 22) {
        const auto m = static_cast<double>(mantissa);
        // For example, 12.5e3 gives 125 times 1e2, which is 12500.
        const double result = exponent < 0 ? m / kPowers[-exponent] : m * kPowers[exponent];
        return negative ? -result : result;
    }
    double result = 0.0;
    const auto [ptr, ec] = std::from_chars(token.data(), end, result);
    static_cast<void>(ptr);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; strtod gives the infinity or the zero (or
        // denormal) that correct rounding gives. The text is copied to end it with NUL.
        const std::string text(token);
        result = std::strtod(text.c_str(), nullptr);
    }
    return result;
}

}  // namespace velto
