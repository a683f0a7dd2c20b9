#include "drivers/flat_json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

namespace velto {
namespace {

// The whitespace JSON allows between tokens.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

void skip_space(std::string_view s, std::size_t& pos) noexcept {
    while (pos < s.size() && is_space(s[pos])) ++pos;
}

// What a byte means inside a plain string: part of it, its end, or a reason to decline the line.
enum class StringByte : std::uint8_t { kPlain, kQuote, kDecline };

constexpr std::array<StringByte, 256> make_string_bytes() {
    std::array<StringByte, 256> bytes{};
    for (int c = 0; c < 256; ++c) {
        bytes[c] = c < 0x20 || c > 0x7F || c == '\\' ? StringByte::kDecline : StringByte::kPlain;
    }
    bytes['"'] = StringByte::kQuote;
    return bytes;
}

constexpr std::array<StringByte, 256> kStringBytes = make_string_bytes();

// A string of printable ASCII (0x7F included) without escapes: the library takes such text as it
// stands and dumps it back byte for byte. `pos` is at the opening quote; on success it is past the
// closing quote and `text` holds what lies between.
bool read_plain_string(std::string_view s, std::size_t& pos, std::string_view& text) noexcept {
    // Keys and values are short: one table look-up per byte beats a library call per string.
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        const StringByte kind = kStringBytes[static_cast<unsigned char>(s[i])];
        if (kind == StringByte::kPlain) continue;
        if (kind == StringByte::kDecline) return false;
        text = s.substr(pos + 1, i - pos - 1);
        pos = i + 1;
        return true;
    }
    return false;
}

// Byte order of std::string's operator<, which orders the library's map, for short keys.
bool key_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
    }
    return a.size() < b.size();
}

bool key_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

char* put(char* p, std::string_view text) noexcept {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// Where a number token ends and what it holds.
struct NumberShape {
    std::size_t end;    // past the token
    std::size_t point;  // offset of the decimal point in the token, npos without one
    bool exponent;
    // Neither fraction nor exponent: how the library tells an integer from a double.
    bool integer() const noexcept { return point == std::string_view::npos && !exponent; }
};

// JSON's number grammar from `pos`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?.
bool scan_number(std::string_view s, std::size_t pos, NumberShape& shape) noexcept {
    const auto digits = [&s](std::size_t i) {
        while (i < s.size() && is_digit(s[i])) ++i;
        return i;
    };
    std::size_t i = pos;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    i = s[i] == '0' ? i + 1 : digits(i);
    shape.point = std::string_view::npos;
    shape.exponent = false;
    if (i < s.size() && s[i] == '.') {
        shape.point = i - pos;
        ++i;
        if (i >= s.size() || !is_digit(s[i])) return false;
        i = digits(i);
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !is_digit(s[i])) return false;
        i = digits(i);
        shape.exponent = true;
    }
    shape.end = i;
    return true;
}

// The text the library prints for `token`, a double written as -?I.F with its point at `point`
// (no exponent), when that
// text can be read off the token itself: F without its trailing zeros (one kept when all are
// zeros), provided that leaves at most 3 fraction digits and at most 15 significant digits in
// all. Empty otherwise.
//
// Why this is exact. Distinct decimals of at most 15 significant digits always round to distinct
// doubles, so no decimal shorter than the token's lies in the interval that rounds to its double
// x: the token's digits are the shortest that round-trip, and the library's shortest-digit
// routine (Grisu2) finds them whenever they lie inside the slightly narrowed interval it
// searches. That routine narrows each end by at most 2 units of its 64-bit scaled value, and one
// ulp of x spans at least 1024 such units, so it may only miss digits within 2/1024 ulp of an
// end. A token with k fraction digits is m / 10^k; below 10^15 this is N / 5^k ulp of x for an
// integer N, and the ends lie at odd multiples of half an ulp, so the token is at least
// 1 / (2 * 5^k) ulp from either end: 0.004 ulp for k = 3, twice the margin needed. Exponent
// notation is only printed below 1e-4 or from 1e15 on, which these tokens never reach.
std::string_view short_decimal_text(std::string_view token, std::size_t point) noexcept {
    std::size_t end = token.size();
    while (end > point + 2 && token[end - 1] == '0') --end;
    const std::size_t fraction = token[end - 1] == '0' ? 0 : end - point - 1;
    const std::size_t sign = token[0] == '-' ? 1 : 0;
    const std::size_t whole = token[sign] == '0' ? 0 : point - sign;
    if (fraction > 3 || whole + fraction > 15) return {};
    return token.substr(0, end);
}

// Converts the whole of [first, last) into `value`; false when it does not fit.
template <typename T>
bool convert(const char* first, const char* last, T& value) noexcept {
    const auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last;
}

// The library prints a non-negative integer as unsigned and a negative one as signed, both in
// plain decimal; an integer too large for 64 bits becomes a double there, which is left to it.
bool append_integer(const char* first, const char* last, std::string& out) {
    std::array<char, 24> buffer{};
    std::to_chars_result printed{};
    if (*first == '-') {
        std::int64_t value = 0;
        if (!convert(first, last, value)) return false;
        printed = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    } else {
        std::uint64_t value = 0;
        if (!convert(first, last, value)) return false;
        printed = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    }
    out.append(buffer.data(), static_cast<std::size_t>(printed.ptr - buffer.data()));
    return true;
}

// A double is converted correctly rounded (as the library's strtod does) and printed with the
// library's own shortest round-trip routine, the one its dump uses. Overflow (1e400, which the
// library rejects) and underflow are left to the library.
bool append_double(const char* first, const char* last, std::string& out) {
    double value = 0.0;
    if (!convert(first, last, value)) return false;
    std::array<char, 64> buffer{};
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    return true;
}

}  // namespace

bool FlatJsonWriter::read_value(std::string_view s, std::size_t& pos, Member& member) {
    static constexpr std::array<std::string_view, 3> kLiterals{"true", "false", "null"};
    const std::size_t begin = pos;
    if (s[pos] == '"') {
        std::string_view text;
        if (!read_plain_string(s, pos, text)) return false;
        member.text = s.substr(begin, pos - begin);  // quotes included
        return true;
    }
    if (s[pos] == 't' || s[pos] == 'f' || s[pos] == 'n') {
        for (const auto literal : kLiterals) {
            if (s.substr(pos, literal.size()) == literal) {
                member.text = s.substr(pos, literal.size());
                pos += literal.size();
                return true;
            }
        }
        return false;
    }
    NumberShape shape{};
    if (!scan_number(s, pos, shape)) return false;
    const std::string_view token = s.substr(begin, shape.end - begin);
    pos = shape.end;
    const bool integer = shape.integer();
    // Up to 18 digits always fit in 64 bits, and the grammar already rules out leading zeros, so
    // such an integer prints as it was written; only "-0" prints differently, as 0.
    const std::size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
    if (integer && digits <= 18 && token != "-0") {
        member.text = token;
        return true;
    }
    if (!integer && !shape.exponent) {
        const std::string_view text = short_decimal_text(token, shape.point);
        if (!text.empty()) {
            member.text = text;
            return true;
        }
    }
    member.printed_begin = values_.size();
    const char* first = token.data();
    const char* last = first + token.size();
    if (!(integer ? append_integer(first, last, values_) : append_double(first, last, values_))) {
        return false;
    }
    member.printed_size = values_.size() - member.printed_begin;
    return true;
}

bool FlatJsonWriter::same_keys_as_last_line() const noexcept {
    if (members_.size() != last_key_ends_.size()) return false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const std::string_view key = members_[i].key;
        const std::size_t end = last_key_ends_[i];
        if (end - begin != key.size() ||
            std::memcmp(last_keys_.data() + begin, key.data(), key.size()) != 0) {
            return false;
        }
        begin = end;
    }
    return true;
}

void FlatJsonWriter::learn_key_order() {
    // The library keeps members in a map ordered by key, so they come out sorted. The sort is
    // stable, so among repeated keys the last one read stays last, and that is the value the
    // library keeps. Few members are the rule: insertion sort, without the temporary buffer.
    order_.resize(members_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    const auto by_key = [this](std::uint32_t a, std::uint32_t b) {
        return key_less(members_[a].key, members_[b].key);
    };
    if (order_.size() <= 16) {
        for (std::size_t i = 1; i < order_.size(); ++i) {
            const std::uint32_t index = order_[i];
            std::size_t j = i;
            for (; j > 0 && by_key(index, order_[j - 1]); --j) order_[j] = order_[j - 1];
            order_[j] = index;
        }
    } else {
        std::stable_sort(order_.begin(), order_.end(), by_key);
    }
    // Drop overwritten keys: of equal keys only the last stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (i + 1 < order_.size() && key_equal(members_[order_[i + 1]].key, members_[order_[i]].key)) {
            continue;
        }
        order_[kept++] = order_[i];
    }
    order_.resize(kept);

    last_keys_.clear();
    last_key_ends_.clear();
    for (const Member& member : members_) {
        last_keys_.append(member.key);
        last_key_ends_.push_back(last_keys_.size());
    }
}

bool FlatJsonWriter::write(std::string_view s, std::string& out) {
    members_.clear();
    values_.clear();
    std::size_t pos = 0;
    skip_space(s, pos);
    if (pos >= s.size() || s[pos] != '{') return false;
    ++pos;
    skip_space(s, pos);
    if (pos < s.size() && s[pos] == '}') {
        ++pos;
    } else {
        while (true) {
            Member member{};
            if (pos >= s.size() || s[pos] != '"' || !read_plain_string(s, pos, member.key)) {
                return false;
            }
            skip_space(s, pos);
            if (pos >= s.size() || s[pos] != ':') return false;
            ++pos;
            skip_space(s, pos);
            if (pos >= s.size() || !read_value(s, pos, member)) return false;
            members_.push_back(member);
            skip_space(s, pos);
            if (pos >= s.size()) return false;
            if (s[pos] == '}') {
                ++pos;
                break;
            }
            if (s[pos] != ',') return false;
            ++pos;
            skip_space(s, pos);
        }
    }
    skip_space(s, pos);
    if (pos != s.size()) return false;

    if (!same_keys_as_last_line()) learn_key_order();

    // Resolve the printed values and size the output once.
    std::size_t size = 2;  // the braces
    for (const std::uint32_t index : order_) {
        Member& member = members_[index];
        if (member.text.empty()) {
            member.text =
                std::string_view(values_).substr(member.printed_begin, member.printed_size);
        }
        size += member.key.size() + member.text.size() + 4;  // quotes, colon, comma
    }
    if (!order_.empty()) --size;  // no comma after the last member

    const std::size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    *p++ = '{';
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (i > 0) *p++ = ',';
        const Member& member = members_[order_[i]];
        const char* key_end = member.key.data() + member.key.size();
        if (member.text.data() == key_end + 2) {
            // Written as "key":value in the line itself: one copy.
            const std::size_t length = member.key.size() + 3 + member.text.size();
            p = put(p, std::string_view(member.key.data() - 1, length));
            continue;
        }
        *p++ = '"';
        p = put(p, member.key);
        *p++ = '"';
        *p++ = ':';
        p = put(p, member.text);
    }
    *p++ = '}';
    return true;
}

}  // namespace velto
