// Reading of the numeric driver options, shared by the SPI and I2C constructors (runtime's thread,
// before any worker exists). Keeps the JSON library's own errors: type error 306 when the options
// are not an object, 302 when a present key is not a number.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace velto::detail {

/// The value of `key` as a signed 32-bit number, `fallback` when absent. A boolean gives 0 or 1 and
/// a float is cut toward zero; anything outside 32 bits keeps its low 32 bits, floats included.
std::int32_t read_int32_option(const nlohmann::json& options, const char* key,
                               std::int32_t fallback);

/// The value of `key` as a signed 64-bit number, `fallback` when absent. A boolean gives 0 or 1, a
/// float is cut toward zero and held at the 64-bit limits, so a huge value stays huge.
std::int64_t read_int64_option(const nlohmann::json& options, const char* key,
                               std::int64_t fallback);

}  // namespace velto::detail
