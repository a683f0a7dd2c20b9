#include "drivers/option_reader.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace velto::detail {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void refuse(const char* key, const nlohmann::json& value) {
    refuse_option(key, value, "is outside the signed 32-bit range");
}

// The whole number under `key`, or empty when the key is absent. Floats are cut toward zero
// here: the library converts them with a plain cast, which is undefined behaviour outside the
// target range, so a float whose whole part leaves the signed 32-bit range is refused (NaN and
// infinity, which only a value built in C++ can hold, with it). A boolean gives 0 or 1, an
// integer its 64-bit value, and any other type the library's type error 302.
std::optional<std::int64_t> whole_number(const nlohmann::json& options, const char* key) {
    if (!options.is_object()) {
        // value() throws the type error 306 that callers rely on: "cannot use value() with ...".
        (void)options.value(key, std::int64_t{0});
    }
    const auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    if (it->is_number_float()) {
        const double whole = std::trunc(it->get<double>());
        if (!(whole >= static_cast<double>(kInt32Min) && whole <= static_cast<double>(kInt32Max))) {
            refuse(key, *it);
        }
        return static_cast<std::int64_t>(whole);
    }
    // The library's 64-bit conversion refuses booleans, which its narrower ones accept.
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    // Unsigned values above 2^63 keep their bit pattern, as the library's own conversion does.
    return it->get<std::int64_t>();
}

}  // namespace

// Type error 302 is the library's error for a value that does not convert to the type asked for;
// a value outside the range or the choices the option can hold is that too.
void refuse_option(const char* key, const nlohmann::json& value, const std::string& why) {
    std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 60) {
        // Cut at a character's start, so the message stays UTF-8.
        std::size_t cut = 57;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + "...";
    }
    throw nlohmann::json::type_error::create(
        302, "option \"" + std::string(key) + "\": " + shown + " " + why, nullptr);
}

std::int32_t read_int32_option(const nlohmann::json& options, const char* key,
                               std::int32_t fallback, WideInteger wide) {
    const auto value = whole_number(options, key);
    if (!value) return fallback;
    if (wide == WideInteger::kRefuse) {
        // An unsigned value above 2^63 reads as negative in 64 bits: judge it by its own value.
        const auto& given = options.at(key);
        const bool fits = given.is_number_unsigned()
                              ? given.get<std::uint64_t>() <= static_cast<std::uint64_t>(kInt32Max)
                              : *value >= kInt32Min && *value <= kInt32Max;
        if (!fits) refuse(key, given);
    }
    // Otherwise the low 32 bits (modular since C++20).
    return static_cast<std::int32_t>(*value);
}

std::int64_t read_int64_option(const nlohmann::json& options, const char* key,
                               std::int64_t fallback) {
    return whole_number(options, key).value_or(fallback);
}

}  // namespace velto::detail
