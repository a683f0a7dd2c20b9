#include "json/bounded_json.hpp"

#include <string>

namespace velto {
namespace {

// Offset of the first '[' or '{' outside a string that opens level kMaxJsonDepth + 1, or npos.
// Exact for valid JSON; for invalid text any answer ends in a parse_error either way.
std::size_t first_too_deep(std::string_view text) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // An escape takes the next byte with it, so \" does not end the string; the hex
            // digits of \uXXXX are harmless either way.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return i;
                break;
            case ']':
            case '}':
                // Unbalanced closers make the text invalid; the library reports them.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

}  // namespace

nlohmann::json parse_bounded_json(std::string_view text) {
    if (const auto at = first_too_deep(text); at != std::string_view::npos) {
        // Byte positions count from 1, as the library's own parse errors do.
        throw nlohmann::json::parse_error::create(
            101, at + 1,
            "syntax error while parsing value - arrays and objects nested deeper than " +
                std::to_string(kMaxJsonDepth) + " levels",
            nullptr);
    }
    return nlohmann::json::parse(text, nullptr, true, false);
}

}  // namespace velto
