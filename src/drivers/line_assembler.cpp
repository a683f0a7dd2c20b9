#include "drivers/line_assembler.hpp"

#include <algorithm>
#include <cstring>

namespace velto {

bool LineAssembler::take(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    // Byte-for-byte the same as handling one byte at a time, but whole runs between line feeds
    // are appended at once: this loop sees every received byte at serial line rates.
    while (pos < bytes.size()) {
        const auto* start = bytes.data() + pos;
        const auto left = bytes.size() - pos;
        const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', left));
        const auto run = lf != nullptr ? static_cast<std::size_t>(lf - start) : left;
        const bool has_cr = std::memchr(start, '\r', run) != nullptr;
        if (lf != nullptr && run > 0 && !has_cr && line_.empty()) {
            // The whole line lies in `bytes` as it is: hand on its first kMaxLineBytes from
            // there, without a copy.
            complete_ = std::string_view(reinterpret_cast<const char*>(start),
                                         std::min(run, kMaxLineBytes));
            pos += run + 1;
            return true;
        }
        append(start, run, has_cr);
        pos += run;
        if (lf == nullptr) return false;
        ++pos;  // the line feed
        // A line feed on an empty line publishes nothing.
        if (!line_.empty()) {
            complete_ = line_;
            return true;
        }
    }
    return false;
}

void LineAssembler::append(const std::uint8_t* run, std::size_t size, bool has_cr) {
    // Bytes beyond the limit are dropped here, as they arrive, so the line never holds more.
    const std::size_t room = kMaxLineBytes - line_.size();
    if (!has_cr) {
        line_.append(reinterpret_cast<const char*>(run), std::min(size, room));
        return;
    }
    for (const auto* p = run; p != run + size && line_.size() < kMaxLineBytes; ++p) {
        if (*p != '\r') line_.push_back(static_cast<char>(*p));
    }
}

}  // namespace velto
