/*
 * Checks a region name against the rule both channels share, returning a sentence for the first
 * rule it breaks, or an empty string when it passes.
 */
#include "runtime/shared_memory_layout.hpp"

#include <algorithm>

namespace velto {
namespace {

// Plain ASCII ranges, so unlike std::isalnum the result never depends on the locale.
bool name_char_allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

}  // namespace

std::string SharedMemoryLayout::name_problem(std::string_view name) {
    if (name.empty()) return "the name is empty";
    if (name.size() > kMaxNameLength) {
        return "the name is " + std::to_string(name.size()) + " characters long, more than " +
               std::to_string(kMaxNameLength);
    }
    if (!std::all_of(name.begin(), name.end(), name_char_allowed)) {
        return "a name holds only letters, digits, '_', '-' and '.'";
    }
    // Both pass the character test above, so they are refused by name here.
    if (name == "." || name == "..") return "'.' and '..' name directories";
    return "";
}

}  // namespace velto
