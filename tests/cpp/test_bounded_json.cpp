// The bounded parse shared by the configuration and the serial "json" parser: nesting up to the
// limit parses (and copies and dumps) like the library's own parse, deeper nesting is the
// library's parse_error 101 at the first bracket too deep, and brackets inside strings do not
// count.
#include <gtest/gtest.h>

#include <string>

#include "json/bounded_json.hpp"

namespace velto {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string too_deep_at(std::size_t byte) {
    return "[json.exception.parse_error.101] parse error at byte " + std::to_string(byte) +
           ": syntax error while parsing value - arrays and objects nested deeper than 64 levels";
}

struct DepthCase {
    std::string name;
    std::string text;
    std::string error;  // empty: parses to what the library's own parse gives
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class BoundedJson : public testing::TestWithParam<DepthCase> {};

TEST_P(BoundedJson, ParsesWithinTheLimitAndRefusesDeeper) {
    const auto& c = GetParam();
    if (c.error.empty()) {
        const json value = parse_bounded_json(c.text);
        EXPECT_EQ(value, json::parse(c.text));
        // What the limit protects: a copy and a dump, each recursing once per level.
        const json copy = value;
        EXPECT_EQ(copy.dump(), json::parse(c.text).dump());
        return;
    }
    try {
        parse_bounded_json(c.text);
        FAIL() << "parsed " << c.name;
    } catch (const json::parse_error& e) {
        EXPECT_EQ(e.id, 101);
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJson,
    testing::Values(
        DepthCase{"Flat", R"({"temp":21.5,"seq":1})", ""},
        DepthCase{"ArraysAtTheLimit", nested(64), ""},
        DepthCase{"ObjectsAtTheLimit",
                  [] {
                      std::string text;
                      for (int i = 0; i < 64; ++i) text += R"({"a":)";
                      return text + "1" + std::string(64, '}');
                  }(),
                  ""},
        DepthCase{"SiblingsDoNotAddUp", "[" + nested(63) + "," + nested(63) + "]", ""},
        DepthCase{"BracketsInStringsDoNotCount", nested(64, R"("[[[{{{\"[[[")"), ""},
        // A string ending in an escaped backslash ends at its quote: the [] after it is the
        // 65th level.
        DepthCase{"EscapedBackslashEndsString", nested(63, R"(["\\", []])"),
                  too_deep_at(63 + std::string_view(R"(["\\", )").size() + 1)},
        DepthCase{"OneLevelTooDeep", nested(65), too_deep_at(65)},
        DepthCase{"ObjectOneLevelTooDeep", nested(64, "{}"), too_deep_at(65)},
        DepthCase{"LeadingSpaceCounts", "  " + nested(65), too_deep_at(67)},
        DepthCase{"HundredThousandLevels", nested(100000), too_deep_at(65)},
        // Unclosed nesting is refused by the limit before the library could report the end.
        DepthCase{"UnclosedDeep", std::string(200000, '['), too_deep_at(65)}),
    [](const auto& info) { return info.param.name; });

TEST(BoundedJsonErrors, OtherErrorsAreTheLibrarys) {
    EXPECT_THROW(parse_bounded_json("[1,]"), json::parse_error);
    EXPECT_THROW(parse_bounded_json("{} // c"), json::parse_error);
    try {
        parse_bounded_json(R"({"v": 1e400})");
        FAIL() << "parsed 1e400";
    } catch (const json::out_of_range& e) {
        EXPECT_EQ(e.id, 406);
    }
}

}  // namespace
}  // namespace velto
