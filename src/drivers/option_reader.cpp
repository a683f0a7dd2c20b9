#include "drivers/option_reader.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace velto::detail {
namespace {

// The library converts a float with a plain cast, which is undefined behaviour outside the target
// range (1e10 in a config file), so floats are cut here and each reader decides how to fit them.
// Empty for anything else, which value() then converts or refuses with the library's own error.
std::optional<double> whole_float_option(const nlohmann::json& options, const char* key) {
    if (!options.is_object()) return std::nullopt;
    const auto it = options.find(key);
    if (it == options.end() || !it->is_number_float()) return std::nullopt;
    const double whole = std::trunc(it->get<double>());
    // A value built in C++ may hold NaN or infinity; parsed text never does.
    return std::isfinite(whole) ? whole : 0.0;
}

}  // namespace

std::int32_t read_int32_option(const nlohmann::json& options, const char* key,
                               std::int32_t fallback) {
    if (const auto whole = whole_float_option(options, key)) {
        if (*whole >= std::numeric_limits<std::int32_t>::min() &&
            *whole <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(*whole);
        }
        // Keep the low 32 bits, the way integer options wrap.
        constexpr double kWrap = 4294967296.0;  // 2^32
        double low = std::fmod(*whole, kWrap);
        if (low < 0) low += kWrap;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
    }
    // Not an object: value() throws type error 306, the text callers rely on.
    return options.value(key, fallback);
}

std::int64_t read_int64_option(const nlohmann::json& options, const char* key,
                               std::int64_t fallback) {
    if (const auto whole = whole_float_option(options, key)) {
        // 2^63 is exactly representable; every double below it converts without overflow.
        constexpr double kLimit = 9223372036854775808.0;
        if (*whole >= kLimit) return std::numeric_limits<std::int64_t>::max();
        if (*whole < -kLimit) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*whole);
    }
    return options.value(key, fallback);
}

}  // namespace velto::detail
