#include "json/flat_json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/json_text.hpp"

namespace velto {
namespace {

// The whitespace JSON allows between tokens.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The scanners below walk [p, end) with plain pointers and return where they stopped, or
// nullptr when the text is not of the plain form; they never read at or past `end`.
const char* skip_space(const char* p, const char* end) noexcept {
    while (p != end && is_space(*p)) ++p;
    return p;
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
// stands and dumps it back byte for byte. `p` is at the opening quote; returns the position past
// the closing quote, with `text` holding what lies between.
const char* read_plain_string(const char* p, const char* end, std::string_view& text) noexcept {
    // Keys and values are short: one table look-up per byte beats a library call per string.
    for (const char* q = p + 1; q != end; ++q) {
        const StringByte kind = kStringBytes[static_cast<unsigned char>(*q)];
        if (kind == StringByte::kPlain) continue;
        if (kind == StringByte::kDecline) return nullptr;
        text = std::string_view(p + 1, static_cast<std::size_t>(q - p - 1));
        return q + 1;
    }
    return nullptr;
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

// What a number token holds besides its digits.
struct NumberShape {
    const char* point;  // the decimal point, nullptr without one
    bool exponent;
    // Neither fraction nor exponent: how the library tells an integer from a double.
    bool integer() const noexcept { return point == nullptr && !exponent; }
};

const char* skip_digits(const char* p, const char* end) noexcept {
    while (p != end && is_digit(*p)) ++p;
    return p;
}

// JSON's number grammar from `p`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?.
const char* scan_number(const char* p, const char* end, NumberShape& shape) noexcept {
    if (p != end && *p == '-') ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    p = *p == '0' ? p + 1 : skip_digits(p, end);
    shape.point = nullptr;
    shape.exponent = false;
    if (p != end && *p == '.') {
        shape.point = p++;
        if (p == end || !is_digit(*p)) return nullptr;
        p = skip_digits(p, end);
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        p = skip_digits(p, end);
        shape.exponent = true;
    }
    return p;
}

// The text the library prints for `token`, a double written as -?I.F with its point at offset
// `point` (no exponent), when that text can be read off the token itself: F without its trailing
// zeros (one kept when all are zeros), provided that leaves at most 3 fraction digits and at most
// 15 significant digits in all. Empty otherwise.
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

// A double is converted correctly rounded (as the library's strtod does) and printed by the
// library's own dump of a number, so the text is the one the full path writes to the byte: its
// digit routine is not always the shortest (about 1 double in 300 prints a 17th digit that
// std::to_chars would leave out). Overflow (1e400, which the library rejects) and underflow are
// left to the library.
bool append_double(const char* first, const char* last, std::string& out) {
    double value = 0.0;
    if (!convert(first, last, value)) return false;
    out += nlohmann::json(value).dump();
    return true;
}

}  // namespace

const char* FlatJsonWriter::read_value(const char* p, const char* end, Member& member) {
    static constexpr std::array<std::string_view, 3> kLiterals{"true", "false", "null"};
    const char* const begin = p;
    if (*p == '"') {
        std::string_view text;
        p = read_plain_string(p, end, text);
        // The value's text keeps its quotes.
        if (p != nullptr) member.text = std::string_view(begin, static_cast<std::size_t>(p - begin));
        return p;
    }
    if (*p == 't' || *p == 'f' || *p == 'n') {
        const std::string_view rest(p, static_cast<std::size_t>(end - p));
        for (const auto literal : kLiterals) {
            if (rest.starts_with(literal)) {
                member.text = rest.substr(0, literal.size());
                return p + literal.size();
            }
        }
        return nullptr;
    }
    NumberShape shape{};
    p = scan_number(p, end, shape);
    if (p == nullptr) return nullptr;
    const std::string_view token(begin, static_cast<std::size_t>(p - begin));
    const bool integer = shape.integer();
    // Up to 18 digits always fit in 64 bits, and the grammar already rules out leading zeros, so
    // such an integer prints as it was written; only "-0" prints differently, as 0.
    const std::size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
    if (integer && digits <= 18 && token != "-0") {
        member.text = token;
        return p;
    }
    if (!integer && !shape.exponent) {
        const auto point = static_cast<std::size_t>(shape.point - begin);
        const std::string_view text = short_decimal_text(token, point);
        if (!text.empty()) {
            member.text = text;
            return p;
        }
    }
    member.printed_begin = static_cast<std::uint32_t>(values_.size());
    if (!(integer ? append_integer(begin, p, values_) : append_double(begin, p, values_))) {
        return nullptr;
    }
    member.printed_size = static_cast<std::uint32_t>(values_.size() - member.printed_begin);
    return p;
}

bool FlatJsonWriter::same_keys_as_last_line() const noexcept {
    if (member_count_ != last_key_ends_.size()) return false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < member_count_; ++i) {
        const std::size_t end = last_key_ends_[i];
        if (!key_equal(std::string_view(last_keys_).substr(begin, end - begin), members_[i].key)) {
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
    order_.resize(member_count_);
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
        const std::string_view key = members_[order_[i]].key;
        if (i + 1 < order_.size() && key_equal(members_[order_[i + 1]].key, key)) continue;
        order_[kept++] = order_[i];
    }
    order_.resize(kept);

    ++key_order_version_;
    last_keys_.clear();
    last_key_ends_.clear();
    for (std::size_t i = 0; i < member_count_; ++i) {
        last_keys_.append(members_[i].key);
        last_key_ends_.push_back(last_keys_.size());
    }
}

std::vector<std::string_view> FlatJsonWriter::key_order() const {
    std::vector<std::string_view> keys;
    keys.reserve(order_.size());
    for (const std::uint32_t index : order_) keys.push_back(members_[index].key);
    return keys;
}

bool FlatJsonWriter::write(std::string_view line, std::string& out, PayloadNote* note) {
    member_count_ = 0;
    values_.clear();
    const char* p = line.data();
    const char* const end = p + line.size();
    p = skip_space(p, end);
    if (p == end || *p != '{') return false;
    p = skip_space(p + 1, end);
    if (p != end && *p == '}') {
        ++p;
    } else {
        while (true) {
            // members_ only grows; member_count_ says how much of it this line uses.
            if (member_count_ == members_.size()) members_.resize(members_.size() + 16);
            Member& member = members_[member_count_++];
            member = Member{};
            if (p == end || *p != '"') return false;
            p = read_plain_string(p, end, member.key);
            if (p == nullptr) return false;
            p = skip_space(p, end);
            if (p == end || *p != ':') return false;
            p = skip_space(p + 1, end);
            if (p == end) return false;
            p = read_value(p, end, member);
            if (p == nullptr) return false;
            p = skip_space(p, end);
            if (p == end) return false;
            if (*p == '}') {
                ++p;
                break;
            }
            if (*p != ',') return false;
            p = skip_space(p + 1, end);
        }
    }
    if (skip_space(p, end) != end) return false;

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
    char* o = out.data() + start;
    *o++ = '{';
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (i > 0) *o++ = ',';
        const Member& member = members_[order_[i]];
        const char* key_end = member.key.data() + member.key.size();
        if (member.text.data() == key_end + 2) {
            // Written as "key":value in the line itself: one copy.
            const std::size_t length = member.key.size() + 3 + member.text.size();
            o = put(o, std::string_view(member.key.data() - 1, length));
            continue;
        }
        *o++ = '"';
        o = put(o, member.key);
        *o++ = '"';
        *o++ = ':';
        o = put(o, member.text);
    }
    *o++ = '}';
    if (note != nullptr) describe(size, *note);
    return true;
}

void FlatJsonWriter::describe(std::size_t size, PayloadNote& note) const {
    note.count = 0;
    if (order_.empty() || order_.size() > PayloadNote::kMaxValues ||
        size > std::numeric_limits<std::uint16_t>::max()) {
        return;
    }
    // Each member is written as "key":value after '{' or ',': its value starts 4 bytes past the
    // key's length from there.
    std::size_t at = 1;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const Member& member = members_[order_[i]];
        const std::string_view key = member.key;
        if (key.empty() || key == "timestamp" || key == "payload") return;
        const std::string_view text = member.text;
        double value = 0.0;
        if (text.front() == 't') {
            value = 1.0;
        } else if (text.front() == 'f') {
            value = 0.0;
        } else if (text.front() == '"' || text.front() == 'n') {
            return;  // a string or null: the consumer's parser decides what the column becomes
        } else {
            value = json_number_value(text);
        }
        at += key.size() + 3;
        note.text[i] = {static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(text.size())};
        note.values[i] = value;
        at += text.size() + 1;
    }
    note.count = static_cast<std::uint32_t>(order_.size());
}

}  // namespace velto
