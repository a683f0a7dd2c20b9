#include "drivers/serial_framing.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "drivers/option_reader.hpp"

namespace velto {
namespace {

// The value of a text option among `names`, as its index; `fallback` when absent. A value of
// another type is the library's type error 302, one outside the list is refused by name.
template <typename Choice, std::size_t N>
Choice read_choice(const nlohmann::json& options, const char* key,
                   const std::array<std::pair<std::string_view, Choice>, N>& names,
                   Choice fallback, const char* listed) {
    if (!options.contains(key)) return fallback;
    const auto text = options.at(key).get<std::string>();
    for (const auto& [name, choice] : names) {
        if (name == text) return choice;
    }
    detail::refuse_option(key, options.at(key), std::string("is not one of ") + listed);
}

// The value of a whole-number option, `fallback` when absent; a value outside `low` .. `high`, or
// a fraction (1.5 stop bits), is refused with the choices in `listed`.
int read_whole(const nlohmann::json& options, const char* key, int fallback, int low, int high,
               const char* listed) {
    const auto value = detail::read_int64_option(options, key, fallback);
    const bool fraction = options.contains(key) && options.at(key).is_number_float() &&
                          options.at(key).get<double>() != static_cast<double>(value);
    if (fraction || value < low || value > high) {
        detail::refuse_option(key, options.at(key), std::string("is not one of ") + listed);
    }
    return static_cast<int>(value);
}

}  // namespace

SerialFraming read_serial_framing(const nlohmann::json& options) {
    SerialFraming out;
    out.bytesize = read_whole(options, "bytesize", out.bytesize, 5, 8, "5, 6, 7, 8");
    static constexpr std::array<std::pair<std::string_view, Parity>, 3> kParities{
        {{"none", Parity::kNone}, {"even", Parity::kEven}, {"odd", Parity::kOdd}}};
    out.parity = read_choice(options, "parity", kParities, out.parity, "none, even, odd");
    out.stopbits = read_whole(options, "stopbits", out.stopbits, 1, 2, "1, 2");
    static constexpr std::array<std::pair<std::string_view, FlowControl>, 3> kFlows{
        {{"none", FlowControl::kNone},
         {"rtscts", FlowControl::kRtsCts},
         {"xonxoff", FlowControl::kXonXoff}}};
    out.flow_control =
        read_choice(options, "flow_control", kFlows, out.flow_control, "none, rtscts, xonxoff");
    static constexpr std::array<std::pair<std::string_view, LineEnd>, 3> kEnds{
        {{"\n", LineEnd::kLf}, {"\r", LineEnd::kCr}, {"\r\n", LineEnd::kCrLf}}};
    out.eol = read_choice(options, "eol", kEnds, out.eol, R"("\n", "\r", "\r\n")");
    out.flush_on_open = options.value("flush_on_open", out.flush_on_open);
    out.init = options.value("init", out.init);
    if (out.init.size() > SerialFraming::kMaxInitBytes) {
        detail::refuse_option("init", options.at("init"),
                              "is longer than " + std::to_string(SerialFraming::kMaxInitBytes) +
                                  " bytes");
    }
    return out;
}

}  // namespace velto
