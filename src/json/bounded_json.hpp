// The strict JSON parse used for every text from outside the process: the configuration text and
// each serial line of the "json" parser. The library parses nesting of any depth without
// recursion, but copying, comparing and serialising a value recurse once per level on the
// calling thread's stack; a line of 100,000 '[' overflows a worker's stack in the serialisation.
// Texts nested deeper than kMaxJsonDepth are therefore refused before the library sees them,
// with the library's own parse_error, so callers handle them like any other unparseable text.
// Stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto {

/// Most arrays and objects open at once in an accepted text. Sensor records are flat or a few
/// levels deep and configurations four; 64 leaves ample room and keeps the recursion of a copy
/// or a dump of the value to a few kilobytes of stack on any thread.
constexpr std::size_t kMaxJsonDepth = 64;

/// Strict parse: exceptions on, no callback, no comments, nothing but white space after the value.
/// Throws the library's parse_error 101 (the byte of the first array or object beyond
/// kMaxJsonDepth, and the limit, in its message) for deeper nesting, and otherwise whatever the
/// library throws: parse_error for bad text, out_of_range 406 for a number beyond a double.
nlohmann::json parse_bounded_json(std::string_view text);

}  // namespace velto
