#include "drivers/line_assembler.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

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
            // The whole line lies in `bytes` as it is: hand it on from there, without a copy.
            complete_ = std::string_view(reinterpret_cast<const char*>(start), run);
            pos += run + 1;
            return true;
        }
        if (!has_cr) {
            line_.append(reinterpret_cast<const char*>(start), run);
        } else {
            std::copy_if(start, start + run, std::back_inserter(line_),
                         [](std::uint8_t byte) { return byte != '\r'; });
        }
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

}  // namespace velto
