#include "drivers/line_assembler.hpp"

#include <algorithm>
#include <cstring>

namespace velto {

LineAssembler::LineAssembler(LineEnd eol) noexcept
    : eol_(eol), end_(eol == LineEnd::kCr ? '\r' : '\n'), drop_(eol == LineEnd::kCr ? '\n' : '\r') {}

bool LineAssembler::take(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    return eol_ == LineEnd::kCrLf ? take_pair(bytes, pos) : take_single(bytes, pos);
}

bool LineAssembler::take_single(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    // Byte-for-byte the same as handling one byte at a time, but whole runs between line ends
    // are appended at once: this loop sees every received byte at serial line rates.
    while (pos < bytes.size()) {
        const auto* start = bytes.data() + pos;
        const auto left = bytes.size() - pos;
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, end_, left));
        const auto run = end != nullptr ? static_cast<std::size_t>(end - start) : left;
        const bool has_drop = std::memchr(start, drop_, run) != nullptr;
        if (end != nullptr && run > 0 && !has_drop && line_.empty()) {
            // The whole line lies in `bytes` as it is: hand on its first kMaxLineBytes from
            // there, without a copy.
            complete_ = std::string_view(reinterpret_cast<const char*>(start),
                                         std::min(run, kMaxLineBytes));
            pos += run + 1;
            return true;
        }
        append(start, run, has_drop);
        pos += run;
        if (end == nullptr) return false;
        ++pos;  // the line end
        // A line end on an empty line publishes nothing.
        if (!line_.empty()) {
            complete_ = line_;
            return true;
        }
    }
    return false;
}

bool LineAssembler::take_pair(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    while (pos < bytes.size()) {
        const auto* start = bytes.data() + pos;
        const auto left = bytes.size() - pos;
        const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', left));
        const auto run = lf != nullptr ? static_cast<std::size_t>(lf - start) : left;
        if (run > 0) {
            const bool fits = line_.size() + run <= kMaxLineBytes;
            append(start, run, false);
            after_cr_ = start[run - 1] == '\r';
            cr_kept_ = after_cr_ && fits;
        }
        pos += run;
        if (lf == nullptr) return false;
        ++pos;  // the line feed
        if (!after_cr_) {
            // A lone line feed is part of the line.
            append(lf, 1, false);
            continue;
        }
        if (cr_kept_) line_.pop_back();
        after_cr_ = false;
        cr_kept_ = false;
        if (!line_.empty()) {
            complete_ = line_;
            return true;
        }
    }
    return false;
}

void LineAssembler::append(const std::uint8_t* run, std::size_t size, bool has_drop) {
    // Bytes beyond the limit are dropped here, as they arrive, so the line never holds more.
    const std::size_t room = kMaxLineBytes - line_.size();
    if (!has_drop) {
        line_.append(reinterpret_cast<const char*>(run), std::min(size, room));
        return;
    }
    for (const auto* p = run; p != run + size && line_.size() < kMaxLineBytes; ++p) {
        if (*p != static_cast<std::uint8_t>(drop_)) line_.push_back(static_cast<char>(*p));
    }
}

}  // namespace velto
