#include "json/json_lines_formatter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json_text.hpp"

namespace velto {

namespace {

// Bytes copied as they are inside a JSON string: printable ASCII but the quote and the backslash;
// json.dumps with ensure_ascii escapes DEL as well, without it DEL passes.
inline bool plain(std::uint8_t byte, bool ascii) noexcept {
    return byte >= 0x20 && byte != '"' && byte != '\\' && (byte < 0x7f || (byte == 0x7f && !ascii));
}

// One character of a string as json.dumps writes it. Without `ascii` the caller never passes a
// surrogate: such a line is written again with `ascii`.
void append_char(std::string& out, char32_t cp, bool ascii) {
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    if (cp < 0x20) {
        append_u_escape(out, static_cast<unsigned>(cp));
    } else if (ascii && cp >= 0x7f) {
        if (cp >= 0x10000) {
            const auto v = static_cast<unsigned>(cp - 0x10000);
            append_u_escape(out, 0xd800 | (v >> 10));
            append_u_escape(out, 0xdc00 | (v & 0x3ff));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    } else {
        append_utf8(out, cp);
    }
}

// A text field as Python shows it: decoded as UTF-8, each invalid stretch replaced by U+FFFD.
void append_text(std::string& out, std::string_view field, bool ascii) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(field.data());
    const auto* end = p + field.size();
    out += '"';
    while (p < end) {
        const auto* run = p;
        while (p < end && plain(*p, ascii)) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(p, end, cp, bad);
        if (n == 0) {
            append_char(out, 0xfffd, ascii);
            p += bad;
        } else {
            if (ascii || cp < 0x80) {
                append_char(out, cp, ascii);
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
            }
            p += n;
        }
    }
    out += '"';
}

// True when a JSON number with a fraction and no exponent is already what repr() of its value
// prints: at most 15 significant digits (so no shorter text reads back as the same double), no
// trailing zero in the fraction but a lone ".0", and a decimal point where repr puts it in fixed
// notation. Most sensor readings pass, and are then copied instead of converted twice.
bool is_repr_form(std::string_view number) noexcept {
    if (number.front() == '-') number.remove_prefix(1);
    const std::size_t dot = number.find('.');
    if (dot == std::string_view::npos || number.find_first_of("eE") != std::string_view::npos) {
        return false;
    }
    const std::string_view whole = number.substr(0, dot), fraction = number.substr(dot + 1);
    if (fraction.size() > 1 && fraction.back() == '0') return false;
    if (whole == "0") {
        if (fraction == "0") return true;
        const std::size_t zeros = fraction.find_first_not_of('0');
        return zeros <= 3 && fraction.size() - zeros <= 15;
    }
    if (whole.size() > 16) return false;
    if (fraction == "0") {
        return whole.find_last_not_of('0') + 1 <= 15;
    }
    return whole.size() + fraction.size() <= 15;
}

// A JSON number too large or too small for a double reads as Python's float() reads it: an
// infinity or a zero of its sign. Which one follows from the decimal exponent of its first
// significant digit.
double out_of_range_value(std::string_view number) noexcept {
    const bool negative = number.front() == '-';
    if (negative) number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view text = number.substr(e + 1);
        const bool minus = text.front() == '-';
        if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
        for (const char c : text) {
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        if (minus) exponent = -exponent;
    }
    const std::size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    long long magnitude = 0;
    if (whole != "0") {
        magnitude = static_cast<long long>(whole.size());
    } else if (dot != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(dot + 1);
        magnitude = -static_cast<long long>(fraction.find_first_not_of('0'));
    }
    const double value = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
    return negative ? -value : value;
}

enum class Outcome { kValue, kNotJson, kLoneSurrogate };

// Reads a payload as Python's json.loads does (RFC 8259, plus \u escapes of lone surrogates,
// which Python accepts; NaN and Infinity refused) and writes the value as json.dumps with compact
// separators does, in one pass. Nesting is bounded by the payload: 512 bytes open at most 256
// containers, so the recursion is bounded too.
class Transcoder {
public:
    Transcoder(std::span<const std::uint8_t> payload, bool ascii, std::string& out,
               std::vector<JsonLinesFormatter::Member>& members, std::string& rewrite)
        : p_(payload.data()),
          end_(payload.data() + payload.size()),
          ascii_(ascii),
          out_(out),
          members_(members),
          rewrite_(rewrite) {}

    Outcome run() {
        members_.clear();
        skip_space();
        if (!value()) return outcome_;
        skip_space();
        return p_ == end_ ? Outcome::kValue : Outcome::kNotJson;
    }

private:
    bool fail(Outcome outcome = Outcome::kNotJson) {
        outcome_ = outcome;
        return false;
    }

    void skip_space() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool value() {
        if (p_ == end_) return fail();
        switch (*p_) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return fail();
        }
        p_ += word.size();
        out_.append(word);
        return true;
    }

    bool digits() noexcept {
        const auto* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number() {
        const auto* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ == end_) return fail();
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            digits();
        } else {
            return fail();
        }
        bool is_float = false;
        // A '.' or an exponent marker not followed by digits can only be followed by more text
        // that is not JSON, so those fail here rather than later.
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return fail();
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return fail();
            is_float = true;
        }
        const std::string_view text(reinterpret_cast<const char*>(start),
                                    static_cast<std::size_t>(p_ - start));
        if (!is_float) {
            // Python reads an integer exactly, whatever its size; only -0 reads as 0.
            out_.append(text == "-0" ? std::string_view("0") : text);
        } else if (is_repr_form(text)) {
            out_.append(text);
        } else {
            double parsed = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
            if (result.ec == std::errc::result_out_of_range) parsed = out_of_range_value(text);
            append_python_float(parsed, out_);
        }
        return true;
    }

    static int hex_digit(std::uint8_t c) noexcept {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits at `at`, or -1.
    long hex4(const std::uint8_t* at) const noexcept {
        if (end_ - at < 4) return -1;
        long unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(at[i]);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    bool escape() {
        ++p_;  // the backslash
        if (p_ == end_) return fail();
        const std::uint8_t kind = *p_++;
        char32_t cp = 0;
        switch (kind) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                const long unit = hex4(p_);
                if (unit < 0) return fail();
                p_ += 4;
                cp = static_cast<char32_t>(unit);
                // A high surrogate followed at once by an escaped low one is one character.
                if (cp >= 0xd800 && cp <= 0xdbff && end_ - p_ >= 6 && p_[0] == '\\' &&
                    p_[1] == 'u') {
                    const long low = hex4(p_ + 2);
                    if (low >= 0xdc00 && low <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + static_cast<char32_t>(low - 0xdc00);
                        p_ += 6;
                    }
                }
                if (cp >= 0xd800 && cp <= 0xdfff) {
                    // Python keeps a lone surrogate; only an ensure_ascii line can carry it.
                    if (!ascii_) return fail(Outcome::kLoneSurrogate);
                    append_u_escape(out_, static_cast<unsigned>(cp));
                    return true;
                }
                break;
            }
            default: return fail();
        }
        append_char(out_, cp, ascii_);
        return true;
    }

    bool string() {
        ++p_;
        out_ += '"';
        for (;;) {
            const auto* run = p_;
            while (p_ < end_ && plain(*p_, ascii_)) ++p_;
            out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return fail();
            const std::uint8_t c = *p_;
            if (c == '"') {
                ++p_;
                out_ += '"';
                return true;
            }
            if (c < 0x20) return fail();  // control characters must be escaped
            if (c == '\\') {
                if (!escape()) return false;
                continue;
            }
            char32_t cp = 0;
            std::size_t bad = 0;
            const std::size_t n = utf8_sequence(p_, end_, cp, bad);
            if (n == 0) return fail();
            if (ascii_) {
                append_char(out_, cp, true);
            } else {
                out_.append(reinterpret_cast<const char*>(p_), n);
            }
            p_ += n;
        }
    }

    bool array() {
        ++p_;
        out_ += '[';
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            out_ += ']';
            return true;
        }
        for (;;) {
            if (!value()) return false;
            skip_space();
            if (p_ == end_) return fail();
            if (*p_ == ']') {
                ++p_;
                out_ += ']';
                return true;
            }
            if (*p_ != ',') return fail();
            ++p_;
            out_ += ',';
            skip_space();
        }
    }

    bool object() {
        const std::size_t begin = out_.size();
        const std::size_t base = members_.size();
        ++p_;
        out_ += '{';
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            out_ += '}';
            return true;
        }
        bool repeated = false;
        for (;;) {
            if (p_ == end_ || *p_ != '"') return fail();
            const std::size_t key_begin = out_.size();
            if (!string()) return false;
            const std::size_t key_end = out_.size();
            // Keys are compared as written: the writing is one-to-one, so equal text means an
            // equal key however the payload spelled it.
            for (std::size_t i = base; i < members_.size() && !repeated; ++i) {
                repeated = same_key(members_[i], key_begin, key_end);
            }
            skip_space();
            if (p_ == end_ || *p_ != ':') return fail();
            ++p_;
            out_ += ':';
            skip_space();
            const std::size_t value_begin = out_.size();
            if (!value()) return false;
            members_.push_back({key_begin, key_end, value_begin, out_.size()});
            skip_space();
            if (p_ == end_) return fail();
            if (*p_ == '}') {
                ++p_;
                out_ += '}';
                break;
            }
            if (*p_ != ',') return fail();
            ++p_;
            out_ += ',';
            skip_space();
        }
        if (repeated) merge_repeated_keys(begin, base);
        members_.resize(base);
        return true;
    }

    bool same_key(const JsonLinesFormatter::Member& m, std::size_t begin, std::size_t end) const {
        return m.key_end - m.key_begin == end - begin &&
               std::memcmp(out_.data() + m.key_begin, out_.data() + begin, end - begin) == 0;
    }

    // Rewrites the object written from `begin` as a Python dict holds it: each key once, where it
    // came first, with the value it came with last.
    void merge_repeated_keys(std::size_t begin, std::size_t base) {
        rewrite_.clear();
        rewrite_ += '{';
        const std::size_t count = members_.size();
        for (std::size_t i = base; i < count; ++i) {
            const auto& member = members_[i];
            bool seen = false;
            for (std::size_t j = base; j < i && !seen; ++j) {
                seen = same_key(members_[j], member.key_begin, member.key_end);
            }
            if (seen) continue;
            std::size_t last = i;
            for (std::size_t j = i + 1; j < count; ++j) {
                if (same_key(members_[j], member.key_begin, member.key_end)) last = j;
            }
            if (rewrite_.size() > 1) rewrite_ += ',';
            rewrite_.append(out_, member.key_begin, member.key_end - member.key_begin);
            rewrite_ += ':';
            rewrite_.append(out_, members_[last].value_begin,
                            members_[last].value_end - members_[last].value_begin);
        }
        rewrite_ += '}';
        out_.resize(begin);
        out_ += rewrite_;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const bool ascii_;
    std::string& out_;
    std::vector<JsonLinesFormatter::Member>& members_;
    std::string& rewrite_;
    Outcome outcome_ = Outcome::kNotJson;
};

}  // namespace

namespace {

void write_head(std::string& out, const SensorMessage& msg, bool ascii) {
    out += R"({"source_id":)";
    append_text(out, msg.source_id_text(), ascii);
    out += R"(,"protocol":)";
    append_text(out, msg.protocol_text(), ascii);
    out += R"(,"timestamp":)";
}

}  // namespace

void JsonLinesFormatter::append_head(const SensorMessage& msg, bool ascii, std::string& out) {
    if (ascii) {
        write_head(out, msg, true);
        return;
    }
    if (head_.empty() || std::memcmp(head_source_, msg.source_id, sizeof head_source_) != 0 ||
        std::memcmp(head_protocol_, msg.protocol, sizeof head_protocol_) != 0) {
        head_.clear();
        write_head(head_, msg, false);
        std::memcpy(head_source_, msg.source_id, sizeof head_source_);
        std::memcpy(head_protocol_, msg.protocol, sizeof head_protocol_);
    }
    out += head_;
}

void JsonLinesFormatter::append_line(const SensorMessage& msg, std::string& out) {
    const std::size_t start = out.size();
    const auto payload = msg.payload_bytes();
    // Python writes the line without ensure_ascii, and again with it when the text cannot be
    // encoded as UTF-8, which only a lone surrogate escape in a payload that is JSON can cause.
    // A lone surrogate is met before the payload has been read to its end, so the payload is
    // read on with ensure_ascii, and a payload that turns out not to be JSON after all goes back
    // to a line without ensure_ascii and the payload in base64.
    bool ascii = false;
    bool not_json = false;
    for (;;) {
        append_head(msg, ascii, out);
        append_python_float(msg.timestamp, out);
        const std::size_t payload_at = out.size();
        out += R"(,"payload":)";
        const Outcome outcome = not_json ? Outcome::kNotJson
                                         : Transcoder(payload, ascii, out, members_, rewrite_).run();
        if (outcome == Outcome::kLoneSurrogate || (outcome == Outcome::kNotJson && ascii)) {
            not_json = outcome == Outcome::kNotJson;
            ascii = !not_json;
            out.resize(start);
            continue;
        }
        if (outcome == Outcome::kNotJson) {
            out.resize(payload_at);
            out += R"(,"payload_base64":")";
            append_base64(out, payload);
            out += '"';
        }
        out += "}\n";
        return;
    }
}

}  // namespace velto
