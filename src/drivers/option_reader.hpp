// The one reader of every numeric driver option (serial, SPI and I2C constructors, on the
// runtime's thread before any worker exists). Keeps the JSON library's own errors: type error 306
// when the options are not an object, 302 when a present key is not a number. A value the
// conversion cannot represent is refused with a type error 302 as well, so a bad number and a
// wrong type reach the caller (and Python) as the same exception class.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace velto::detail {

/// Throws the type error 302 `option "<key>": <value> <why>`, the value shown cut to 60
/// characters so a hostile one cannot flood the message.
[[noreturn]] void refuse_option(const char* key, const nlohmann::json& value,
                                const std::string& why);

/// What an integer outside the signed 32-bit range becomes.
enum class WideInteger {
    kKeepLowBits,  // the low 32 bits, as settings stored in a narrower field have always been
    kRefuse,       // a type error: a value that must not wrap into another valid one
};

/// The value of `key` as a signed 32-bit number, `fallback` when absent. A boolean gives 0 or 1
/// and a float is cut toward zero; a float whose whole part lies outside the signed 32-bit range
/// (1e10, -1e10) is refused, and a wider integer is handled as `wide` says.
std::int32_t read_int32_option(const nlohmann::json& options, const char* key,
                               std::int32_t fallback,
                               WideInteger wide = WideInteger::kKeepLowBits);

/// The value of `key` as a signed 64-bit number, `fallback` when absent: booleans and floats as
/// in read_int32_option (a float outside the signed 32-bit range is refused), integers whole.
std::int64_t read_int64_option(const nlohmann::json& options, const char* key,
                               std::int64_t fallback);

}  // namespace velto::detail
