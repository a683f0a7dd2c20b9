// FlatJsonWriter against the JSON library it stands in for: whatever line it takes, it must write
// exactly what parsing the line and dumping the result writes; whatever it declines it leaves to
// the library, with its output untouched.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/flat_json_writer.hpp"
#include "drivers/record_parser.hpp"

namespace velto {
namespace {

// The library's payload for a line: strict parse, then the published dump; nullopt when the
// library rejects the line.
std::optional<std::string> library_payload(std::string_view line) {
    try {
        return RecordParser::to_payload(nlohmann::json::parse(line, nullptr, true, false));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

struct TakenCase {
    const char* name;
    std::string line;
    std::string payload;
};

class FlatJsonWriterTaken : public ::testing::TestWithParam<TakenCase> {};

TEST_P(FlatJsonWriterTaken, WritesTheLibrarysPayload) {
    const auto& c = GetParam();
    FlatJsonWriter writer;
    std::string out = "before|";
    ASSERT_TRUE(writer.write(c.line, out));
    EXPECT_EQ(out, "before|" + c.payload);
    EXPECT_EQ(library_payload(c.line), c.payload);
}

// Sixteen members take the insertion sort, more take the library sort: both orders are checked.
std::string many_members(int count) {
    std::string line = "{";
    for (int i = count - 1; i >= 0; --i) {
        line += "\"k" + std::to_string(i % 10) + "\":" + std::to_string(i) + (i > 0 ? "," : "");
    }
    return line + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FlatJsonWriterTaken,
    ::testing::Values(
        TakenCase{"sensor_line", R"({"temp":21.53,"hum":40.1,"seq":12345})",
                  R"({"hum":40.1,"seq":12345,"temp":21.53})"},
        TakenCase{"empty_object", "{}", "{}"},
        TakenCase{"empty_object_spaced", " \t{ \t} ", "{}"},
        TakenCase{"spaces_everywhere", "\t{ \"b\" : 1 ,\"a\":\t2 }  ", R"({"a":2,"b":1})"},
        TakenCase{"repeated_key_keeps_last", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        TakenCase{"repeated_key_three_times", R"({"a":1,"a":"x","a":null})", R"({"a":null})"},
        TakenCase{"keys_by_byte_order", R"({"b":1,"B":2,"":3,"ab":4,"a":5})",
                  R"({"":3,"B":2,"a":5,"ab":4,"b":1})"},
        TakenCase{"literals", R"({"t":true,"f":false,"n":null})",
                  R"({"f":false,"n":null,"t":true})"},
        TakenCase{"plain_strings", R"({"s":"x y/z","e":"","d":")" "\x7f" R"("})",
                  R"({"d":")" "\x7f" R"(","e":"","s":"x y/z"})"},
        TakenCase{"minus_zero_integer", R"({"a":-0})", R"({"a":0})"},
        TakenCase{"minus_zero_double", R"({"a":-0.0})", R"({"a":-0.0})"},
        TakenCase{"zero", R"({"a":0,"b":0.0})", R"({"a":0,"b":0.0})"},
        TakenCase{"trailing_zeros", R"({"a":2.50,"b":1.000})", R"({"a":2.5,"b":1.0})"},
        TakenCase{"exponents", R"({"a":1e5,"b":1E-7,"c":-2.5e+3,"d":1e22})",
                  R"({"a":100000.0,"b":1e-07,"c":-2500.0,"d":1e+22})"},
        TakenCase{"long_double_text", R"({"a":0.1000000000000000055511151231257827})",
                  R"({"a":0.1})"},
        TakenCase{"smallest_subnormal", R"({"a":5e-324})", R"({"a":5e-324})"},
        TakenCase{"eighteen_digits", R"({"a":123456789012345678,"b":-123456789012345678})",
                  R"({"a":123456789012345678,"b":-123456789012345678})"},
        TakenCase{"uint64_max", R"({"a":18446744073709551615})", R"({"a":18446744073709551615})"},
        TakenCase{"int64_min", R"({"a":-9223372036854775808})", R"({"a":-9223372036854775808})"},
        TakenCase{"nineteen_digit_leading_zero_free", R"({"a":1000000000000000000})",
                  R"({"a":1000000000000000000})"},
        TakenCase{"sixteen_members", many_members(16), *library_payload(many_members(16))},
        TakenCase{"forty_members", many_members(40), *library_payload(many_members(40))}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeclinedCase {
    const char* name;
    std::string line;
};

class FlatJsonWriterDeclines : public ::testing::TestWithParam<DeclinedCase> {};

TEST_P(FlatJsonWriterDeclines, LeavesTheLineToTheLibrary) {
    FlatJsonWriter writer;
    std::string out = "untouched";
    EXPECT_FALSE(writer.write(GetParam().line, out));
    EXPECT_EQ(out, "untouched");
    // The writer stays usable after declining.
    EXPECT_TRUE(writer.write(R"({"a":1})", out));
    EXPECT_EQ(out, R"(untouched{"a":1})");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FlatJsonWriterDeclines,
    ::testing::Values(
        // Valid JSON outside the plain form: the library takes these.
        DeclinedCase{"array", "[1,2]"}, DeclinedCase{"number", "42"},
        DeclinedCase{"string", R"("s")"}, DeclinedCase{"nested_object", R"({"a":{"b":1}})"},
        DeclinedCase{"nested_array", R"({"a":[1]})"},
        DeclinedCase{"escape_in_value", R"({"a":"x\"y"})"},
        DeclinedCase{"escape_in_key", R"({"a\u0062":1})"},
        DeclinedCase{"non_ascii", "{\"a\":\"caf\xc3\xa9\"}"},
        DeclinedCase{"byte_order_mark", "\xef\xbb\xbf{\"a\":1}"},
        DeclinedCase{"integer_past_uint64", R"({"a":18446744073709551616})"},
        DeclinedCase{"integer_past_int64", R"({"a":-9223372036854775809})"},
        DeclinedCase{"underflow", R"({"a":1e-400})"},
        // Lines the library rejects.
        DeclinedCase{"empty", ""}, DeclinedCase{"spaces", "   "},
        DeclinedCase{"overflow", R"({"a":1e400})"},
        DeclinedCase{"trailing_text", R"({"a":1}x)"},
        DeclinedCase{"two_objects", R"({"a":1}{"b":2})"},
        DeclinedCase{"trailing_comma", R"({"a":1,})"}, DeclinedCase{"leading_comma", R"({,"a":1})"},
        DeclinedCase{"leading_zero", R"({"a":01})"}, DeclinedCase{"bare_point", R"({"a":1.})"},
        DeclinedCase{"no_integer_part", R"({"a":.5})"}, DeclinedCase{"plus_sign", R"({"a":+1})"},
        DeclinedCase{"bare_minus", R"({"a":-})"}, DeclinedCase{"bare_exponent", R"({"a":1e})"},
        DeclinedCase{"cut_literal", R"({"a":tru})"}, DeclinedCase{"long_literal", R"({"a":truex})"},
        DeclinedCase{"unquoted_key", R"({a:1})"}, DeclinedCase{"missing_colon", R"({"a" 1})"},
        DeclinedCase{"missing_value", R"({"a":})"}, DeclinedCase{"unclosed", R"({"a":1)"},
        DeclinedCase{"unclosed_string", R"({"a":"x)"},
        DeclinedCase{"raw_tab_in_string", "{\"a\":\"x\ty\"}"},
        DeclinedCase{"zero_byte", std::string("{\"a\":1}\0", 8)},
        DeclinedCase{"invalid_utf8", "{\"a\":\"\xff\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random flat objects, in every spelling of their numbers, often damaged by one byte: each line
// the writer takes must give the library's payload, and the library must accept it.
TEST(FlatJsonWriter, MatchesTheLibraryOnRandomLines) {
    std::mt19937_64 rng(20261215);
    const auto pick = [&rng](std::size_t n) {
        return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
    };
    const std::string_view spaces[] = {"", "", "", " ", "\t", "  "};
    const std::string_view keys[] = {"a", "b", "ab", "B", "", "temp", "seq", "x_1"};
    const char* const formats[] = {"%.17g", "%g", "%e", "%.3f", "%.0f", "%.1E", "%a"};
    const auto value = [&]() -> std::string {
        char text[64];
        switch (pick(6)) {
            case 0: {
                const auto v = static_cast<std::int64_t>(rng());
                return std::to_string(v >> pick(64));
            }
            case 1: return std::to_string(rng());
            case 2: {
                double v = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng),
                                      static_cast<int>(pick(200)) - 100);
                std::snprintf(text, sizeof text, formats[pick(std::size(formats))], v);
                return text;
            }
            case 3: return pick(2) ? "true" : pick(2) ? "false" : "null";
            case 4: {
                std::string s = "\"";
                for (std::size_t n = pick(8); n > 0; --n) s += static_cast<char>(0x20 + pick(0x60));
                return s + "\"";
            }
            default: return std::string(pick(2) ? "-" : "") + std::to_string(pick(1000)) + "." +
                            std::string(pick(3), '0') + std::to_string(pick(1000));
        }
    };

    FlatJsonWriter writer;
    int taken = 0;
    constexpr int kLines = 20000;
    for (int i = 0; i < kLines; ++i) {
        std::string line = std::string(spaces[pick(6)]) + "{";
        for (std::size_t n = pick(7); n > 0; --n) {
            line += std::string(spaces[pick(6)]) + "\"" + std::string(keys[pick(8)]) + "\"" +
                    std::string(spaces[pick(6)]) + ":" + value() + (n > 1 ? "," : "");
        }
        line += "}" + std::string(spaces[pick(6)]);
        if (pick(4) == 0) {
            const char noise = "{}[]\",:.-+eE0x \\\x80\x00"[pick(18)];
            line.insert(pick(line.size() + 1), 1, noise);
        }
        std::string out;
        if (!writer.write(line, out)) continue;
        ++taken;
        const auto expected = library_payload(line);
        ASSERT_TRUE(expected.has_value()) << "taken but rejected by the library: " << line;
        ASSERT_EQ(out, *expected) << "line: " << line;
    }
    // The generator must actually exercise the fast path, not only its refusals.
    EXPECT_GT(taken, kLines / 2);
}

// One writer over a run of lines whose keys repeat, change order, change split or repeat within
// a line: the key order it keeps from line to line must never leak into a line it does not fit.
TEST(FlatJsonWriter, KeyOrderFollowsEachLinesOwnKeys) {
    const char* const lines[] = {
        R"({"b":1,"a":2})", R"({"b":3,"a":4})",       R"({"a":5,"b":6})",
        R"({"b":7,"a":8})", R"({"ab":1,"":2})",        R"({"a":1,"b":2})",
        R"({"a":1,"a":2})", R"({"a":3,"a":4})",        R"({"a":5,"b":6,"a":7})",
        R"({"a":8})",       "{}",                      R"({"a":9})",
        R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"d":3})", R"({"b":1,"a":2,"c":3})",
    };
    FlatJsonWriter writer;
    for (const char* line : lines) {
        std::string out;
        ASSERT_TRUE(writer.write(line, out)) << line;
        EXPECT_EQ(out, library_payload(line)) << line;
        // A declined line in between leaves nothing behind either.
        std::string declined;
        EXPECT_FALSE(writer.write(R"({"b":1,"a":{}})", declined));
    }
}

// Decimals of up to 3 fraction digits print as written, without converting them: checked against
// the library's own double printing (what its dump uses) for every such value below 1000, trailing
// zeros included, and for random values up to the 15 significant digits the writer allows.
TEST(FlatJsonWriter, ShortDecimalsPrintAsTheLibraryPrintsThem) {
    FlatJsonWriter writer;
    std::string out;
    const auto check = [&](const std::string& token) {
        const double value = std::strtod(token.c_str(), nullptr);
        std::array<char, 64> printed{};
        char* end =
            nlohmann::detail::to_chars(printed.data(), printed.data() + printed.size(), value);
        const std::string expected = "{\"v\":" + std::string(printed.data(), end) + "}";
        out.clear();
        ASSERT_TRUE(writer.write("{\"v\":" + token + "}", out)) << token;
        ASSERT_EQ(out, expected) << token;
    };
    char token[64];
    for (int m = 0; m < 1000000; ++m) {
        std::snprintf(token, sizeof token, "%s%d.%03d", m % 7 == 0 ? "-" : "", m / 1000, m % 1000);
        check(token);
    }
    std::mt19937_64 rng(15122026);
    for (int i = 0; i < 300000; ++i) {
        const int fraction_digits = 1 + static_cast<int>(rng() % 3);
        const int whole_digits = static_cast<int>(rng() % (16 - fraction_digits));
        std::string text = rng() % 2 ? "-" : "";
        for (int d = 0; d < whole_digits; ++d) {
            text += static_cast<char>('0' + (d == 0 ? 1 + rng() % 9 : rng() % 10));
        }
        if (whole_digits == 0) text += '0';
        text += '.';
        for (int d = 0; d < fraction_digits; ++d) text += static_cast<char>('0' + rng() % 10);
        check(text);
    }
}


// The note of a written object: each value's span in the payload holds the value's text, and
// the value is the double that text reads as (1 and 0 for true and false).
struct NoteCase {
    std::string line;
    std::vector<std::string> keys;  // empty: no note
};

class FlatJsonWriterNotes : public ::testing::TestWithParam<NoteCase> {};

TEST_P(FlatJsonWriterNotes, DescribeTheWrittenValues) {
    const auto& param = GetParam();
    FlatJsonWriter writer;
    std::string out = "prefix";  // spans count from the object's own start
    PayloadNote note;
    note.count = 99;
    ASSERT_TRUE(writer.write(param.line, out, &note));
    const std::string payload = out.substr(6);
    ASSERT_EQ(note.count, param.keys.size());
    if (param.keys.empty()) return;
    std::vector<std::string> keys;
    for (const auto key : writer.key_order()) keys.emplace_back(key);
    EXPECT_EQ(keys, param.keys);
    const nlohmann::json parsed = nlohmann::json::parse(payload);
    for (std::size_t i = 0; i < note.count; ++i) {
        const std::string text = payload.substr(note.text[i].offset, note.text[i].length);
        EXPECT_EQ(text, parsed[param.keys[i]].dump()) << param.keys[i];
        const double want = text == "true" ? 1.0 : text == "false" ? 0.0 : std::strtod(text.c_str(), nullptr);
        EXPECT_EQ(note.values[i], want) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlatJsonWriterNotes,
    ::testing::Values(
        NoteCase{R"({"temp":21.53,"hum":40.1,"seq":12345})", {"hum", "seq", "temp"}},
        NoteCase{R"( { "b" : true , "a" : false } )", {"a", "b"}},
        NoteCase{R"({"x":1e5,"y":-0,"z":0.1000,"w":18446744073709551615})", {"w", "x", "y", "z"}},
        NoteCase{R"({"big":9007199254740993,"tiny":4.9e-324,"huge":1.7976931348623157e308})",
                 {"big", "huge", "tiny"}},
        NoteCase{R"({"d":1,"d":2})", {"d"}},
        NoteCase{R"({"s":"text","n":1})", {}},
        NoteCase{R"({"n":null})", {}},
        NoteCase{R"({})", {}},
        NoteCase{R"({"timestamp":1})", {}},
        NoteCase{R"({"payload":1})", {}},
        NoteCase{R"({"":1})", {}},
        NoteCase{R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17})", {}}));

TEST(FlatJsonWriter, KeyOrderVersionChangesOnlyWithTheKeys) {
    FlatJsonWriter writer;
    std::string out;
    ASSERT_TRUE(writer.write(R"({"a":1,"b":2})", out));
    const auto first = writer.key_order_version();
    ASSERT_TRUE(writer.write(R"({"a":3,"b":4})", out));
    EXPECT_EQ(writer.key_order_version(), first);
    ASSERT_FALSE(writer.write(R"({"a":[1]})", out));  // declined half way: the order stands
    ASSERT_TRUE(writer.write(R"({"a":5,"b":6})", out));
    EXPECT_EQ(writer.key_order_version(), first);
    ASSERT_TRUE(writer.write(R"({"b":5,"a":6})", out));
    EXPECT_NE(writer.key_order_version(), first);
}

}  // namespace
}  // namespace velto
