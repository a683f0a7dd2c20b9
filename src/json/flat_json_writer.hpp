// The fast path of the "json" serial parser. Sensors mostly send one flat object per line, such as
// {"temp":21.53,"hum":40.1,"seq":12345}; building an nlohmann::json tree for it and dumping the
// tree again costs several microseconds a line, more than the rest of the serial path together.
// FlatJsonWriter reads such a line in one pass and writes the text that parse-then-dump would
// give: members sorted by key, a repeated key keeping its last value, integers and doubles printed
// in the library's layout, no whitespace. Any line outside the plain form it knows (nesting,
// escapes, bytes outside printable ASCII, a number that does not fit, trailing text, not an
// object) is declined, and the caller takes the library's full path, which stays the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/payload_note.hpp"

namespace velto {

class FlatJsonWriter {
public:
    /// Appends the compact text of the object in `line` to `out` and returns true, or returns
    /// false with `out` as it was when the line is not a flat object of the plain form.
    bool write(std::string_view line, std::string& out) { return write(line, out, nullptr); }
    /// Same; with a `note`, also describes a written object of 1 to PayloadNote::kMaxValues
    /// members that are all numbers or booleans, named neither "" nor "timestamp" nor "payload":
    /// its values, and where each value's text lies in what was appended. `note->count` is 0
    /// for any other object. The shape is left to the caller (see key_order()).
    bool write(std::string_view line, std::string& out, PayloadNote* note);

    /// The member names of the object last written, in the order written; valid until the next
    /// write(), since they point into its line.
    std::vector<std::string_view> key_order() const;
    /// Changes whenever the names or their order differ from the object written before.
    std::uint64_t key_order_version() const noexcept { return key_order_version_; }

private:
    // A value's text is either taken from the line as it stands (strings, literals, most
    // integers) or printed into values_ (doubles, "-0"), where it is found by offset.
    struct Member {
        std::string_view key;
        std::string_view text;  // empty when the value was printed into values_
        std::uint32_t printed_begin;
        std::uint32_t printed_size;
    };

    /// Reads the value at `p` into `member`; returns the position past it, or nullptr when the
    /// value is not of the plain form.
    const char* read_value(const char* p, const char* end, Member& member);
    /// Whether this line's members have the same keys in the same order as the line before.
    bool same_keys_as_last_line() const noexcept;
    /// Fills `note` for the object just written, `size` bytes (see write()).
    void describe(std::size_t size, PayloadNote& note) const;
    /// Sorts this line's members into order_ and remembers the keys for the next line.
    void learn_key_order();

    // Scratch kept between lines, so the common line allocates nothing.
    std::vector<Member> members_;
    std::size_t member_count_ = 0;
    std::string values_;
    // A source sends the same keys line after line: their output order (indices into members_,
    // sorted by key, each key once) is worked out once and reused while the keys stay the same.
    std::vector<std::uint32_t> order_;
    std::string last_keys_;                  // the last line's keys, one after another
    std::vector<std::size_t> last_key_ends_;  // where each of them ends in last_keys_
    std::uint64_t key_order_version_ = 0;
};

}  // namespace velto
