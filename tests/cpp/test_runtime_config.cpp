// Configuration: the strict parse with its logged fallback, and one "sources" entry read into a
// SourceConfig with the JSON library's own type errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "runtime/runtime_config.hpp"

namespace velto {
namespace {

using nlohmann::json;

// A text for parse_config and the JSON it must give; the name becomes the test's suffix.
struct ParseCase {
    std::string name;
    std::string text;
    std::optional<json> expected;  // empty: a parse error, logged, giving {}
};

class ParseConfig : public testing::TestWithParam<ParseCase> {};

// The capture exists before parse_config runs, so lines() returns what that call logged.
TEST_P(ParseConfig, ParsesStrictlyOrLogsAndFallsBackToEmptyObject) {
    const auto& c = GetParam();
    test::LogCapture capture;
    const json config = parse_config(c.text);
    const auto lines = capture.lines();
    // Success must log nothing; failure must log exactly one error line and give an empty object,
    // which differs from a default-constructed json, whose value is null.
    if (c.expected) {
        EXPECT_EQ(config, *c.expected);
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(config, json::object());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "error");
        // The library's own description follows, naming position and expectation.
        EXPECT_EQ(lines[0].message.rfind("Failed to parse config: [json.exception.parse_error.", 0),
                  0u)
            << lines[0].message;
    }
}

// Comments, a second value and a trailing comma all fail, so the parse is strict; tops that are
// not objects, such as [] and 5, are accepted; 64 nested arrays parse and 65 fail, and the 64-deep
// expectation is the library's own parse of the same text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseConfig,
    testing::Values(
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"EmptyObject", "{}", json::object()},
        ParseCase{"EmptyArray", "[]", json::array()},
        ParseCase{"Number", " 5 ", json(5)},
        ParseCase{"Sources", R"({"sources":[{"id":"a"}],"x":1})",
                  json{{"sources", json::array({json{{"id", "a"}}})}, {"x", 1}}},
        ParseCase{"LineComment", "{} // c", std::nullopt},
        ParseCase{"BlockComment", "/* c */ {}", std::nullopt},
        ParseCase{"SecondValue", "{} {}", std::nullopt},
        ParseCase{"TrailingComma", R"({"a":1,})", std::nullopt},
        ParseCase{"Truncated", R"({"sources":[)", std::nullopt},
        ParseCase{"NestedToTheLimit", std::string(64, '[') + std::string(64, ']'),
                  json::parse(std::string(64, '[') + std::string(64, ']'))},
        ParseCase{"NestedBeyondTheLimit", std::string(65, '[') + std::string(65, ']'),
                  std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ParseConfigMessage, NamesPositionAndExpectation) {
    test::LogCapture capture;
    parse_config("");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "Failed to parse config: [json.exception.parse_error.101] parse error at line 1, "
              "column 1: syntax error while parsing value - unexpected end of input; expected "
              "'[', '{', or a literal");
}

// Texts the library reads without a syntax error but the runtime cannot hold: logged with the
// library's message, an empty configuration, and no exception.
struct UnreadableCase {
    std::string name;
    std::string text;
    std::string logged;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfig : public testing::TestWithParam<UnreadableCase> {};

// The assignment sits inside EXPECT_NO_THROW so an escaping exception fails this test; comparing
// the whole vector of lines allows exactly one error line.
TEST_P(UnreadableConfig, IsLoggedAndGivesAnEmptyObject) {
    test::LogCapture capture;
    json config;
    EXPECT_NO_THROW(config = parse_config(GetParam().text));
    EXPECT_EQ(config, json::object());
    EXPECT_EQ(capture.lines(), (std::vector<test::LogLine>{{"error", GetParam().logged}}));
}

// Puts depth nested arrays under options.x of one source entry; the 57-byte prefix already opens
// four levels (the top object, the sources array, the entry and options), so with depth 200000 the
// 61st '[' is at byte 57 + 61 = 118 and would be level 65.
std::string deep_options(std::size_t depth) {
    return R"({"sources":[{"id":"a","protocol":"serial","options":{"x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}]}";
}

// 1e400 is past a double's range and is rejected even under "note", a key the runtime does not
// read; the library reports it as out_of_range.406, not a parse error.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnreadableConfig,
    testing::Values(
        UnreadableCase{"OverflowUnderUnreadKey", R"({"note": 1e400, "sources": []})",
                       "Failed to parse config: [json.exception.out_of_range.406] number "
                       "overflow parsing '1e400'"},
        UnreadableCase{"NegativeOverflow", "[-1e309]",
                       "Failed to parse config: [json.exception.out_of_range.406] number "
                       "overflow parsing '-1e309'"},
        // Deep options once ended start() in a stack overflow, copying them into the driver.
        UnreadableCase{"DeepOptions", deep_options(200000),
                       "Failed to parse config: [json.exception.parse_error.101] parse error at "
                       "byte 118: syntax error while parsing value - arrays and objects nested "
                       "deeper than 64 levels"}),
    [](const auto& info) { return info.param.name; });

// An entry and either the fields read from it or, when error is set, the type error it must raise.
struct EntryCase {
    std::string name;
    json entry;
    std::string id;
    std::string protocol;
    json options;
    std::string error;  // non-empty: the type error's text
};

class ReadSourceConfig : public testing::TestWithParam<EntryCase> {};

// FAIL() is reached only if read_source_config returns normally; only json::type_error is caught,
// and its what() text is compared whole.
TEST_P(ReadSourceConfig, ReadsEntryOrThrowsLibraryTypeError) {
    const auto& c = GetParam();
    if (!c.error.empty()) {
        try {
            read_source_config(c.entry);
            FAIL() << "no exception for " << c.entry;
        } catch (const json::type_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Error rows stop here, since their id, protocol and options hold no expectations.
        return;
    }
    const SourceConfig config = read_source_config(c.entry);
    EXPECT_EQ(config.id, c.id);
    EXPECT_EQ(config.protocol, c.protocol);
    EXPECT_EQ(config.options, c.options);
}

// A missing id reads as "unknown", a missing protocol as "mock" and missing options as an empty
// object; null options stay null, case is kept and unknown keys are ignored; an entry that is not
// an object fails with 306, and an id or protocol of the wrong type fails with 302.
INSTANTIATE_TEST_SUITE_P(
    Entries, ReadSourceConfig,
    testing::Values(
        EntryCase{"EmptyEntryTakesDefaults", json::object(), "unknown", "mock", json::object(), ""},
        EntryCase{"AllKeys",
                  json{{"id", "gps"}, {"protocol", "serial"}, {"options", {{"port", "ttyS0"}}}},
                  "gps", "serial", json{{"port", "ttyS0"}}, ""},
        EntryCase{"CaseKeptAsGiven", json{{"protocol", "Serial"}}, "unknown", "Serial",
                  json::object(), ""},
        EntryCase{"OptionsOfAnyType", json{{"options", json::array({1, 2})}}, "unknown", "mock",
                  json::array({1, 2}), ""},
        EntryCase{"NullOptionsKept", json{{"options", nullptr}}, "unknown", "mock", json(), ""},
        EntryCase{"UnknownKeysIgnored", json{{"id", "a"}, {"extra", true}}, "a", "mock",
                  json::object(), ""},
        EntryCase{"NumberEntry", json(3), "", "", json(),
                  "[json.exception.type_error.306] cannot use value() with number"},
        EntryCase{"StringEntry", json("serial"), "", "", json(),
                  "[json.exception.type_error.306] cannot use value() with string"},
        EntryCase{"ArrayEntry", json::array(), "", "", json(),
                  "[json.exception.type_error.306] cannot use value() with array"},
        EntryCase{"NumericId", json{{"id", 7}}, "", "", json(),
                  "[json.exception.type_error.302] type must be string, but is number"},
        EntryCase{"NullId", json{{"id", nullptr}}, "", "", json(),
                  "[json.exception.type_error.302] type must be string, but is null"},
        EntryCase{"BooleanProtocol", json{{"protocol", true}}, "", "", json(),
                  "[json.exception.type_error.302] type must be string, but is boolean"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velto
