// Serial driver: options and their type errors, the record parsers and the published text, the
// line assembly, and the driver end to end on a real pseudo-terminal: open failures with their
// log lines, exclusive open, a terminal left in cooked mode, hang-up without spinning, stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "drivers/line_assembler.hpp"
#include "drivers/record_parser.hpp"
#include "drivers/serial_driver.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_for;

// The protocol is fixed to "serial" and the id defaults to "ser". The published records carry
// both, as the long-line test checks through source_id_text and protocol_text.
SourceConfig serial_config(json options, std::string id = "ser") {
    SourceConfig config;
    config.id = std::move(id);
    config.protocol = "serial";
    config.options = std::move(options);
    return config;
}

// A line counts only on an exact whole-line match. On a miss, the failure lists every captured
// line, so a changed wording shows up in the test output.
testing::AssertionResult logged(const std::vector<std::string>& lines, const std::string& line) {
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure() << "\"" << line << "\" not among:";
    for (const auto& seen : lines) failure << "\n  " << seen;
    return failure;
}

// The string is built from payload_bytes(), which is clamped to the payload capacity, and it keeps
// embedded zero bytes, so payloads compare byte for byte.
std::string payload_of(const SensorMessage& msg) {
    const auto bytes = msg.payload_bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The result is depth opening brackets followed by as many closing ones, for example nested(2) is
// "[[]]". A depth of 64 sits at the parser's accepted limit and 65 is one past it.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level wraps the next in an object with key "a", for example nested_objects(2) is
// {"a":{"a":0}}. This exercises the depth limit through objects as well as arrays.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "0" + std::string(depth, '}');
}

// Only double quotes get a backslash, enough to predict how a rejected nested_objects line looks
// inside the {"raw":...} wrapper. For example {"a":0} becomes {\"a\":0}; the inputs given to it
// contain no backslashes.
std::string escaped_quotes(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

// ---- options ----------------------------------------------------------------------------------

TEST(SerialDriverOptions, DefaultsForEmptyOptions) {
    // The sink wraps the ring, and the driver publishes into it. The options tests never start the
    // driver, so only the constructor's reading of the options is exercised.
    SensorBuffer ring;
    DriverSink sink(ring);
    SerialDriver driver(serial_config(json::object()), sink);
    EXPECT_EQ(driver.port(), "");
    EXPECT_EQ(driver.baudrate(), 115200);
    EXPECT_EQ(driver.parser(), "json");
    EXPECT_TRUE(driver.csv_fields().empty());
    // Without read_latency_ms the driver waits 2 ms; the next test shows that an explicit 0 is
    // kept rather than replaced by the default.
    EXPECT_EQ(driver.read_latency(), std::chrono::milliseconds(2));
}

// Every option key the constructor reads is set to a value different from its default, so a key
// that was ignored would leave the default and fail one of the checks below.
TEST(SerialDriverOptions, ReadsEveryKey) {
    SensorBuffer ring;
    DriverSink sink(ring);
    SerialDriver driver(serial_config({{"port", "ttyUSB0"},
                                       {"baudrate", 9600},
                                       {"parser", "csv"},
                                       {"csv_fields", {"temp", "hum"}},
                                       {"read_latency_ms", 0}}),
                        sink);
    EXPECT_EQ(driver.port(), "ttyUSB0");
    EXPECT_EQ(driver.baudrate(), 9600);
    EXPECT_EQ(driver.parser(), "csv");
    EXPECT_EQ(driver.csv_fields(), (std::vector<std::string>{"temp", "hum"}));
    EXPECT_EQ(driver.read_latency(), std::chrono::milliseconds(0));
}

// name becomes the test's suffix through the name generator of the instantiation. what is the
// exact what() text of the json type error the constructor must let escape.
struct OptionError {
    std::string name;
    json options;
    std::string what;
};

class SerialDriverOptionError : public testing::TestWithParam<OptionError> {};

// Only json::type_error is caught. Any other exception escapes and fails the test, and a
// constructor that accepts the options reaches FAIL with the options printed.
TEST_P(SerialDriverOptionError, FailsConstructionWithLibraryTypeError) {
    SensorBuffer ring;
    DriverSink sink(ring);
    try {
        SerialDriver driver(serial_config(GetParam().options), sink);
        FAIL() << "constructed with " << GetParam().options;
    } catch (const json::type_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().what);
    }
}

// Code 302 comes from reading a key whose value has the wrong type, a list entry included. Code
// 306 comes when the options are themselves an array or null, so value() cannot look up any key at
// all.
INSTANTIATE_TEST_SUITE_P(
    Options, SerialDriverOptionError,
    testing::Values(
        OptionError{"NumericPort", {{"port", 3}},
                    "[json.exception.type_error.302] type must be string, but is number"},
        OptionError{"TextBaudrate", {{"baudrate", "fast"}},
                    "[json.exception.type_error.302] type must be number, but is string"},
        OptionError{"NullParser", {{"parser", nullptr}},
                    "[json.exception.type_error.302] type must be string, but is null"},
        OptionError{"CsvFieldsText", {{"csv_fields", "a,b"}},
                    "[json.exception.type_error.302] type must be array, but is string"},
        OptionError{"CsvFieldNumber", {{"csv_fields", {"a", 1}}},
                    "[json.exception.type_error.302] type must be string, but is number"},
        OptionError{"OptionsArray", json::array({1}),
                    "[json.exception.type_error.306] cannot use value() with array"},
        OptionError{"OptionsNull", json(),
                    "[json.exception.type_error.306] cannot use value() with null"}),
    [](const auto& info) { return info.param.name; });

// The rate as the constructor stores it, or the type error's text when it refuses: zero and
// negative rates pass here (the terminal layer refuses them at open), a fraction is cut, and a
// rate that cannot be a 32-bit signed integer is refused rather than wrapped.
struct BaudCase {
    // stored is checked only when what is empty. Otherwise the constructor must throw a type error
    // with id 302 and exactly that text.
    std::string name;
    json baudrate;
    std::int32_t stored;
    std::string what;  // non-empty: refused with this type error
};

class SerialDriverBaudrate : public testing::TestWithParam<BaudCase> {};

// A stored rate must also be what stats() reports under "baudrate", so the reported and the used
// rate cannot drift apart.
TEST_P(SerialDriverBaudrate, IsStoredOrRefusedWithATypeError) {
    const auto& c = GetParam();
    SensorBuffer ring;
    DriverSink sink(ring);
    if (c.what.empty()) {
        SerialDriver driver(serial_config({{"baudrate", c.baudrate}}), sink);
        EXPECT_EQ(driver.baudrate(), c.stored);
        EXPECT_EQ(driver.stats()["baudrate"], c.stored);
        return;
    }
    try {
        SerialDriver driver(serial_config({{"baudrate", c.baudrate}}), sink);
        FAIL() << "constructed with baudrate " << c.baudrate;
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_EQ(std::string(e.what()), c.what);
    }
}

// Int32Min's stored value is written as -2147483647 - 1 because the literal 2147483648 does not
// fit a 32-bit int. Out-of-range floats are echoed with ".0" and integers without, and true is
// stored as 1. 2147483647.9 is cut to 2147483647, while 2147483648.0 is refused.
INSTANTIATE_TEST_SUITE_P(
    Rates, SerialDriverBaudrate,
    testing::Values(
        BaudCase{"Zero", 0, 0, ""}, BaudCase{"MinusOne", -1, -1, ""},
        BaudCase{"FractionCut", 1.5, 1, ""}, BaudCase{"NegativeFractionCut", -9600.9, -9600, ""},
        BaudCase{"Standard", 9600, 9600, ""}, BaudCase{"FourMegabaud", 4000000, 4000000, ""},
        BaudCase{"True", true, 1, ""},
        BaudCase{"Int32Max", 2147483647, 2147483647, ""},
        BaudCase{"Int32MaxAsFloat", 2147483647.9, 2147483647, ""},
        BaudCase{"Int32Min", -2147483648LL, -2147483647 - 1, ""},
        BaudCase{"FloatAboveInt32", 1e10, 0,
                 "[json.exception.type_error.302] option \"baudrate\": 10000000000.0 is outside "
                 "the signed 32-bit range"},
        BaudCase{"FloatBelowInt32", -1e10, 0,
                 "[json.exception.type_error.302] option \"baudrate\": -10000000000.0 is outside "
                 "the signed 32-bit range"},
        BaudCase{"JustAboveInt32AsFloat", 2147483648.0, 0,
                 "[json.exception.type_error.302] option \"baudrate\": 2147483648.0 is outside "
                 "the signed 32-bit range"},
        // 2^32 + 9600: its low bits would open the port at 9600 baud.
        BaudCase{"WrapsTo9600", 4294976896LL, 0,
                 "[json.exception.type_error.302] option \"baudrate\": 4294976896 is outside "
                 "the signed 32-bit range"},
        BaudCase{"JustAboveInt32", 2147483648LL, 0,
                 "[json.exception.type_error.302] option \"baudrate\": 2147483648 is outside "
                 "the signed 32-bit range"},
        BaudCase{"JustBelowInt32", -2147483649LL, 0,
                 "[json.exception.type_error.302] option \"baudrate\": -2147483649 is outside "
                 "the signed 32-bit range"},
        // Above 2^63 the value reads as -1 in 64 bits; it is judged by its own value.
        BaudCase{"Uint64Max", std::numeric_limits<std::uint64_t>::max(), 0,
                 "[json.exception.type_error.302] option \"baudrate\": 18446744073709551615 is "
                 "outside the signed 32-bit range"},
        BaudCase{"Text", "fast", 0,
                 "[json.exception.type_error.302] type must be number, but is string"}),
    [](const auto& info) { return info.param.name; });

// ---- parsers and the published text ----------------------------------------------------------

struct ParseCase {
    // parser is the option value, and fields are passed as csv_fields even to the other parsers.
    // payload is what to_payload makes of the parsed line, and parse_errors is the counter after
    // that one line.
    std::string name;
    std::string parser;
    std::vector<std::string> fields;
    std::string line;
    std::string payload;  // the text as published
    std::uint64_t parse_errors;
};

class SerialParseLine : public testing::TestWithParam<ParseCase> {};

// Each case builds a fresh driver, so parse_errors counts only this line's rejections, either 0 or
// 1.
TEST_P(SerialParseLine, ProducesRecordText) {
    const auto& c = GetParam();
    SensorBuffer ring;
    DriverSink sink(ring);
    SerialDriver driver(serial_config({{"parser", c.parser}, {"csv_fields", c.fields}}), sink);
    EXPECT_EQ(RecordParser::to_payload(driver.parse_line(c.line)), c.payload);
    EXPECT_EQ(driver.parse_errors(), c.parse_errors);
}

INSTANTIATE_TEST_SUITE_P(
    Json, SerialParseLine,
    testing::Values(
        ParseCase{"ObjectReserialised", "json", {}, R"({"b": 2,  "a": [1, 2.50]})",
                  R"({"a":[1,2.5],"b":2})", 0},
        ParseCase{"BareNumber", "json", {}, "42", "42", 0},
        ParseCase{"NotJson", "json", {}, "hello", R"({"raw":"hello"})", 1},
        ParseCase{"TrailingCharacter", "json", {}, R"({"a":1}x)", R"({"raw":"{\"a\":1}x"})", 1},
        ParseCase{"DuplicateKeyKeepsLast", "json", {}, R"({"a":1,"a":2})", R"({"a":2})", 0},
        ParseCase{"NonAsciiKept", "json", {}, "\"\xC3\xA9\"", "\"\xC3\xA9\"", 0},
        // Mended: an overflowing number is a rejected line, not a crash.
        ParseCase{"NumberOverflow", "json", {}, R"({"v": 1e400})", R"({"raw":"{\"v\": 1e400}"})",
                  1},
        // Mended: invalid UTF-8 is counted by the parser and published as U+FFFD.
        ParseCase{"InvalidUtf8", "json", {}, "a\xFF" "b", "{\"raw\":\"a\xEF\xBF\xBD" "b\"}", 1},
        ParseCase{"ControlBytesEscaped", "json", {}, std::string("\t\0x", 3),
                  R"({"raw":"\t\u0000x"})", 1},
        ParseCase{"NestedToTheLimit", "json", {}, nested(64), nested(64), 0},
        // Mended: deeper nesting is a rejected line; its serialisation recursed once per level.
        ParseCase{"NestedTooDeep", "json", {}, nested(65), R"({"raw":")" + nested(65) + R"("})",
                  1},
        ParseCase{"ObjectsTooDeep", "json", {}, nested_objects(65),
                  R"({"raw":")" + escaped_quotes(nested_objects(65)) + R"("})", 1}),
    [](const auto& info) { return info.param.name; });

// Each column is read from its leading numeric prefix, so "1e5" gives 1, "12abc" gives 12 and
// "0x1A" gives 0. Integers beyond 32 bits, a lone stop and an overflowing double stay text, and
// "inf.5" gives null. Keys sort as strings, so field_10 precedes field_2, and a repeated name
// keeps the last column. No CSV line is counted as a parse error.
INSTANTIATE_TEST_SUITE_P(
    Csv, SerialParseLine,
    testing::Values(
        ParseCase{"Named", "csv", {"temp", "hum"}, "21.5,40", R"({"hum":40,"temp":21.5})", 0},
        ParseCase{"Unnamed", "csv", {}, "1,2,3", R"({"field_0":1,"field_1":2,"field_2":3})", 0},
        ParseCase{"EmptyColumns", "csv", {}, "a,,b", R"({"field_0":"a","field_1":"","field_2":"b"})",
                  0},
        ParseCase{"TrailingComma", "csv", {}, "1,", R"({"field_0":1,"field_1":""})", 0},
        ParseCase{"NamesRunOut", "csv", {"a", "b"}, "1,2,3", R"({"a":1,"b":2,"field_2":3})", 0},
        ParseCase{"SortedByName", "csv", {}, "0,1,2,3,4,5,6,7,8,9,10,11",
                  R"({"field_0":0,"field_1":1,"field_10":10,"field_11":11,"field_2":2,)"
                  R"("field_3":3,"field_4":4,"field_5":5,"field_6":6,"field_7":7,"field_8":8,)"
                  R"("field_9":9})",
                  0},
        ParseCase{"ExponentWithoutStop", "csv", {"v"}, "1e5", R"({"v":1})", 0},
        ParseCase{"DigitsPrefix", "csv", {"v"}, "12abc", R"({"v":12})", 0},
        ParseCase{"HexIsZero", "csv", {"v"}, "0x1A", R"({"v":0})", 0},
        ParseCase{"LeadingBlank", "csv", {"v"}, " 7", R"({"v":7})", 0},
        ParseCase{"Negative", "csv", {"v"}, "-2147483648", R"({"v":-2147483648})", 0},
        ParseCase{"Above32Bits", "csv", {"v"}, "3000000000", R"({"v":"3000000000"})", 0},
        ParseCase{"TwoStops", "csv", {"v"}, "1.2.3", R"({"v":1.2})", 0},
        ParseCase{"LoneStop", "csv", {"v"}, ".", R"({"v":"."})", 0},
        ParseCase{"DoubleOverflow", "csv", {"v"}, "1.0e400", R"({"v":"1.0e400"})", 0},
        ParseCase{"InfinityIsNull", "csv", {"v"}, "inf.5", R"({"v":null})", 0},
        ParseCase{"QuotesDoNotGroup", "csv", {}, "\"x,y\"",
                  R"({"field_0":"\"x","field_1":"y\""})", 0},
        ParseCase{"RepeatedNameLastWins", "csv", {"a", "a"}, "1,2", R"({"a":2})", 0},
        ParseCase{"NameEqualToGenerated", "csv", {"field_1"}, "1,2", R"({"field_1":2})", 0},
        ParseCase{"JsonLineIsColumns", "csv", {}, R"({"a":1})", R"({"field_0":"{\"a\":1}"})", 0},
        ParseCase{"InvalidUtf8", "csv", {}, "\xFF", "{\"field_0\":\"\xEF\xBF\xBD\"}", 0}),
    [](const auto& info) { return info.param.name; });

// Parser names are matched exactly: "JSON", "CSV" and an empty name all fall back to publishing
// the line unparsed inside {"raw":...}.
INSTANTIATE_TEST_SUITE_P(
    Raw, SerialParseLine,
    testing::Values(ParseCase{"Raw", "raw", {}, "1,2", R"({"raw":"1,2"})", 0},
                    ParseCase{"JsonInCapitals", "JSON", {}, "42", R"({"raw":"42"})", 0},
                    ParseCase{"CsvInCapitals", "CSV", {}, "1,2", R"({"raw":"1,2"})", 0},
                    ParseCase{"EmptyKind", "", {}, "{}", R"({"raw":"{}"})", 0}),
    [](const auto& info) { return info.param.name; });

// ---- line assembly ----------------------------------------------------------------------------

constexpr std::size_t kMaxLine = LineAssembler::kMaxLineBytes;

// One step fed to the assembler the way the worker does: a chunk of received bytes, or a
// failed read ("!"), which drops the partial line.
struct AssemblyCase {
    // reads are fed in order, and "!" stands for a failed read. lines are the completed lines in
    // order, and bytes is the total take() consumed over all real reads, dropped bytes included.
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::size_t bytes;
};

class SerialLineAssembly : public testing::TestWithParam<AssemblyCase> {};

// This mirrors the worker's loop. take() advances pos and returns true once a line is complete;
// the line is copied out and next_line() resets the assembler for the following one.
TEST_P(SerialLineAssembly, CutsLines) {
    LineAssembler assembler;
    std::vector<std::string> lines;
    std::size_t taken = 0;
    for (const auto& read : GetParam().reads) {
        if (read == "!") {
            // next_line() without reading line() throws the partial line away, which is how a
            // failed read is modelled.
            assembler.next_line();
            continue;
        }
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const auto before = pos;
            const bool complete = assembler.take(bytes, pos);
            // take() must consume at least one byte per call, or this loop would never end on a
            // chunk that does not complete a line.
            ASSERT_GT(pos, before);
            taken += pos - before;
            // An incomplete line means the chunk is used up; the partial line stays in the
            // assembler for the next read.
            if (!complete) break;
            lines.emplace_back(assembler.line());
            assembler.next_line();
        }
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(taken, GetParam().bytes);
}

// A carriage return is dropped wherever it appears, and empty lines are never emitted. For
// OverlongLineAcrossReads the bytes are 40000 + 40000 + 2 + 3 = 80005, and the kept line is the
// first kMaxLine bytes. In CarriageReturnsDoNotCountTowardsTheLimit, the kMaxLine - 1 a's plus 'b'
// fill the limit, so 'c' is dropped, and kMaxLine - 1 + 6 bytes are taken.
INSTANTIATE_TEST_SUITE_P(
    Bytes, SerialLineAssembly,
    testing::Values(
        AssemblyCase{"CrLf", {"a\r\nb\n"}, {"a", "b"}, 5},
        AssemblyCase{"CrAnywhere", {"a\rb\n"}, {"ab"}, 4},
        AssemblyCase{"OnlyLineEnds", {"\n\r\n\n"}, {}, 4},
        AssemblyCase{"FailedReadDropsPartialLine", {"a", "b", "!", "c", "\n"}, {"c"}, 4},
        AssemblyCase{"LineAcrossReads", {"ab", "\r", "c\nd", "e\n"}, {"abc", "de"}, 8},
        AssemblyCase{"ZeroByteKept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}, 4},
        AssemblyCase{"PartialLineStays", {"x\ny"}, {"x"}, 3},
        AssemblyCase{"WholeLinesBesideGatheredOnes",
                     {"ab", "c\nd\ne\r\nf\n\ng", "\n"},
                     {"abc", "d", "e", "f", "g"},
                     14},
        AssemblyCase{"LineAtTheLimitKeptWhole", {std::string(kMaxLine, 'a') + "\nb\n"},
                     {std::string(kMaxLine, 'a'), "b"}, kMaxLine + 3},
        // Mended: the rest of an overlong line is dropped as it arrives; bytes still count.
        AssemblyCase{"OverlongLineInOneRead", {std::string(kMaxLine + 100, 'a') + "\nb\n"},
                     {std::string(kMaxLine, 'a'), "b"}, kMaxLine + 103},
        AssemblyCase{"OverlongLineAcrossReads",
                     {std::string(40000, 'a'), std::string(40000, 'b'), "cc", "\nd\n"},
                     {std::string(40000, 'a') + std::string(kMaxLine - 40000, 'b'), "d"},
                     80005},
        AssemblyCase{"CarriageReturnsDoNotCountTowardsTheLimit",
                     {std::string(kMaxLine - 1, 'a'), "\r\r\rbc\n"},
                     {std::string(kMaxLine - 1, 'a') + "b"}, kMaxLine + 5},
        AssemblyCase{"FailedReadEndsTheDropping",
                     {std::string(kMaxLine + 10, 'a'), "!", "x\n"}, {"x"}, kMaxLine + 12}),
    [](const auto& info) { return info.param.name; });

// ---- the driver on a pseudo-terminal ----------------------------------------------------------

class SerialDriverPty : public testing::Test {
protected:
    // Any port in the options is replaced by the pseudo-terminal's slave path. The driver
    // publishes through the fixture's sink, so its records land in ring_.
    std::unique_ptr<SerialDriver> make(json options, std::string id = "ser") {
        options["port"] = pty_.slave_path;
        return std::make_unique<SerialDriver>(serial_config(std::move(options), std::move(id)),
                                              sink_);
    }
    // The port is configured once the terminal has left canonical mode: from then on every
    // byte written reaches the driver unprocessed.
    bool wait_open(const SerialDriver& driver) {
        // The settings are read through the master descriptor, which the driver does not hold, and
        // the running check keeps a driver that has already given up from passing.
        return wait_for([&] {
            termios tio{};
            return driver.running() && ::tcgetattr(pty_.master, &tio) == 0 &&
                   (tio.c_lflag & ICANON) == 0;
        });
    }
    // Draining empties the ring, so this is called once, after stop(), to see everything the
    // driver published.
    std::vector<std::string> payloads() {
        std::vector<std::string> out;
        for (const auto& msg : ring_->drain()) out.push_back(payload_of(msg));
        return out;
    }

    test::PtyPair pty_;
    // ring_ is declared before sink_, and members are initialised in declaration order, so the
    // ring exists when sink_ binds to it.
    std::unique_ptr<SensorBuffer> ring_ = std::make_unique<SensorBuffer>();
    DriverSink sink_{*ring_};
};

// The 10 bytes are a \r b \n c \r \n \n \r \n. With CR dropped and empty lines skipped, they make
// exactly two lines, "ab" and "c".
TEST_F(SerialDriverPty, CookedTerminalIsMadeRawAndLinesArePublished) {
    test::LogCapture capture;
    auto driver = make({{"parser", "raw"}, {"baudrate", 9600}});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    // A terminal left cooked would turn this CR into LF and publish "a" and "b".
    pty_.write("a\rb\nc\r\n\n\r\n");
    // Waiting for all 10 bytes before the message count makes sure the trailing empty lines were
    // read too, and that they added no records.
    ASSERT_TRUE(wait_for([&] { return driver->bytes_read() == 10; }));
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 2; }));
    driver->stop();
    EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"raw":"ab"})", R"({"raw":"c"})"}));
    // The worker's line may come before or after "Started driver", which the caller logs.
    EXPECT_TRUE(logged(capture.messages("info"),
                       "Opened serial port " + pty_.slave_path + " @ 9600 baud"));
    // stats() is a json object, and its members are compared with plain numbers and strings.
    const auto stats = driver->stats();
    EXPECT_EQ(stats["bytes_read"], 10u);
    EXPECT_EQ(stats["port"], pty_.slave_path);
    EXPECT_EQ(stats["baudrate"], 9600);
}

// The name without the /dev/ prefix still opens the slave, as the published line shows. The log
// line keeps the port exactly as configured.
TEST_F(SerialDriverPty, PortNameWithoutDevPrefixOpensTheSameDevice) {
    const auto name = pty_.slave_path.substr(std::string("/dev/").size());
    SerialDriver driver(serial_config({{"port", name}, {"parser", "raw"}}), sink_);
    test::LogCapture capture;
    driver.start();
    ASSERT_TRUE(wait_open(driver));
    pty_.write("x\n");
    ASSERT_TRUE(wait_for([&] { return driver.messages_sent() == 1; }));
    driver.stop();
    EXPECT_TRUE(logged(capture.messages("info"), "Opened serial port " + name + " @ 115200 baud"));
}

// Six lines go in and six records come out, two of them raw wrappers for the overflowing number
// and the invalid UTF-8. The duplicate key "b" keeps its last value, 1e5, which is written as
// 100000.0, and -0 is written as 0.
TEST_F(SerialDriverPty, JsonLinesIncludingBadOnesKeepTheWorkerRunning) {
    test::LogCapture capture;
    auto driver = make({{"parser", "json"}});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    // The last two lines are flat objects, written by the fast path.
    pty_.write("{\"b\": 2,  \"a\": [1, 2.50]}\n{\"v\": 1e400}\na\xFF" "b\n42\n"
               "{\"temp\":21.53,\"hum\":40.1,\"seq\":12345}\n{\"b\":1, \"a\":-0,\"b\":1e5}\n");
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 6; }));
    EXPECT_TRUE(driver->running());
    // Stats are read before stop(), while the worker is still running, to show the bad lines left
    // it running with no errors.
    const auto stats = driver->stats();
    driver->stop();
    EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"a":[1,2.5],"b":2})",
                                                    R"({"raw":"{\"v\": 1e400}"})",
                                                    "{\"raw\":\"a\xEF\xBF\xBD" "b\"}", "42",
                                                    R"({"hum":40.1,"seq":12345,"temp":21.53})",
                                                    R"({"a":0,"b":100000.0})"}));
    EXPECT_EQ(stats["parse_errors"], 2u);
    EXPECT_EQ(stats["errors"], 0u);
    EXPECT_TRUE(capture.messages("error").empty());
    // Exactly the base members plus the serial ones.
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the expected list is in alphabetical order, not
    // the order the driver fills them.
    for (const auto& item : stats.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"baudrate", "bytes_read", "errors", "last_error",
                                              "messages_sent", "parse_errors", "payloads_cut",
                                              "port", "protocol", "raw_lines", "reconnects",
                                              "running", "source_id", "state"}));
}

// With a shape table in the sink (as a runtime has), flat objects of numbers and booleans carry a
// note beside their record, and the note names the payload's fields and values; anything else,
// and a line cut to the payload, carries none.
TEST(SerialDriverNotes, FlatNumericLinesAreNotedAndTheRestAreNot) {
    // keep_notes() makes the ring store a note beside each record, and passing a shape table to
    // the sink turns noting on from the start.
    test::PtyPair pty;
    SensorBuffer ring;
    ring.keep_notes();
    ShapeTable shapes;
    DriverSink sink(ring, nullptr, &shapes);
    SerialDriver driver(serial_config({{"port", pty.slave_path}, {"parser", "json"}}), sink);
    driver.start();
    ASSERT_TRUE(wait_for([&] {
        termios tio{};
        return driver.running() && ::tcgetattr(pty.master, &tio) == 0 && (tio.c_lflag & ICANON) == 0;
    }));
    // The 600 ones make the line longer than the 512-byte payload, so the record is cut and
    // carries no note although its JSON is flat and numeric.
    const std::string cut = "{\"a\":1,\"pad\":" + std::string(600, '1') + "}";
    pty.write("{\"t\":21.5,\"ok\":true}\n{\"t\":\"x\"}\n{\"t\":[1]}\n" + cut + "\n{\"t\":-2,\"ok\":false}\n");
    ASSERT_TRUE(wait_for([&] { return driver.messages_sent() == 5; }));
    driver.stop();
    std::vector<std::uint32_t> shape_ids;
    std::vector<std::vector<double>> values;
    ring.drain_runs([&](std::span<const SensorMessage> run) {
        // notes_of returns one note per record of the run, in the same order.
        const auto notes = ring.notes_of(run);
        ASSERT_EQ(notes.size(), run.size());
        for (const PayloadNote& note : notes) {
            shape_ids.push_back(note.shape);
            // Values are copied only for a non-zero shape, and then count of them.
            values.emplace_back(note.values, note.values + (note.shape != 0 ? note.count : 0));
        }
    });
    ASSERT_EQ(shape_ids.size(), 5U);
    EXPECT_NE(shape_ids[0], 0U);
    EXPECT_EQ(shape_ids[1], 0U);
    EXPECT_EQ(shape_ids[2], 0U);
    EXPECT_EQ(shape_ids[3], 0U);
    // The first and last lines have the same field names, so they share one shape id although
    // their values differ.
    EXPECT_EQ(shape_ids[4], shape_ids[0]);
    ASSERT_NE(shapes.find(shape_ids[0]), nullptr);
    EXPECT_EQ(shapes.find(shape_ids[0])->names, (std::vector<std::string>{"ok", "t"}));
    // Names sort as "ok" then "t", so values follow that order: true is 1.0 beside 21.5, and false
    // is 0.0 beside -2.
    EXPECT_EQ(values[0], (std::vector<double>{1.0, 21.5}));
    EXPECT_EQ(values[4], (std::vector<double>{0.0, -2.0}));
}

// A runtime's sink starts without notes: the drivers note payloads only once a consumer asks
// (get_columns()), so a program that only drains records does not pay for them.
TEST(SerialDriverNotes, LinesAreNotedOnlyOnceTheConsumerAsks) {
    // The fourth sink argument false starts noting off, so the sink reports no shape table until
    // request_notes() is called.
    test::PtyPair pty;
    SensorBuffer ring;
    ring.keep_notes();
    ShapeTable shapes;
    DriverSink sink(ring, nullptr, &shapes, false);
    EXPECT_EQ(sink.shapes(), nullptr);
    SerialDriver driver(serial_config({{"port", pty.slave_path}, {"parser", "json"}}), sink);
    driver.start();
    ASSERT_TRUE(wait_for([&] {
        termios tio{};
        return driver.running() && ::tcgetattr(pty.master, &tio) == 0 && (tio.c_lflag & ICANON) == 0;
    }));
    // Drains everything queued and returns each record's shape id, 0 meaning no note.
    const auto shapes_of_drained = [&] {
        std::vector<std::uint32_t> ids;
        ring.drain_runs([&](std::span<const SensorMessage> run) {
            for (const PayloadNote& note : ring.notes_of(run)) ids.push_back(note.shape);
        });
        return ids;
    };
    pty.write("{\"t\":21.5}\n{\"t\":22.5}\n");
    ASSERT_TRUE(wait_for([&] { return driver.messages_sent() == 2; }));
    // Both lines were published before any request, so each carries shape 0.
    EXPECT_EQ(shapes_of_drained(), (std::vector<std::uint32_t>{0, 0}));
    // After the request the sink hands out the table, and the next line published is noted.
    sink.request_notes();
    EXPECT_EQ(sink.shapes(), &shapes);
    pty.write("{\"t\":23.5}\n");
    ASSERT_TRUE(wait_for([&] { return driver.messages_sent() == 3; }));
    driver.stop();
    const auto ids = shapes_of_drained();
    ASSERT_EQ(ids.size(), 1U);
    ASSERT_NE(shapes.find(ids[0]), nullptr);
    EXPECT_EQ(shapes.find(ids[0])->names, (std::vector<std::string>{"t"}));
}

// 2000 x's plus the newline make 2001 bytes read. The raw wrapper's first 512 bytes fill the
// payload, so the published text has no closing quote or brace.
TEST_F(SerialDriverPty, LongLineIsReadWholeAndCutTo512PayloadBytes) {
    auto driver = make({{"parser", "raw"}});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    const std::string line(2000, 'x');
    pty_.write(line + "\n");
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 1; }));
    driver->stop();
    EXPECT_EQ(driver->bytes_read(), 2001u);
    const auto messages = ring_->drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload_size, 512u);
    EXPECT_EQ(payload_of(messages[0]), ("{\"raw\":\"" + line).substr(0, 512));
    EXPECT_EQ(messages[0].protocol_text(), "serial");
    EXPECT_EQ(messages[0].source_id_text(), "ser");
}

// Mended: a 100,000-level line ended the process in the serialisation's recursion, and a line
// without end grew the worker's memory without bound.
TEST_F(SerialDriverPty, DeepAndOverlongLinesAreRejectedLinesAndTheWorkerGoesOn) {
    // The 100000-level line is rejected by the depth limit. The overlong line is kept at
    // kMaxLineBytes and the rest of it dropped. The final line shows the worker still publishes
    // afterwards. The 20 s wait allows for the size of the input on a slow run.
    test::LogCapture capture;
    auto driver = make({{"parser", "json"}});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    const std::string deep = nested(100000);
    const std::string overlong(LineAssembler::kMaxLineBytes + 5000, '7');
    const std::string sent = deep + "\n" + overlong + "\n{\"seq\": 1}\n";
    pty_.write(sent);
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 3; }, 20s));
    const auto stats = driver->stats();
    driver->stop();
    const auto messages = ring_->drain();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(payload_of(messages[0]), (R"({"raw":")" + deep).substr(0, 512));
    // The kept 64 KiB of sevens is one number too large for a double: a rejected line too.
    EXPECT_EQ(payload_of(messages[1]), (R"({"raw":")" + overlong).substr(0, 512));
    EXPECT_EQ(payload_of(messages[2]), R"({"seq":1})");
    EXPECT_EQ(stats["parse_errors"], 2u);
    // bytes_read counts every byte sent, the dropped tail of the overlong line included.
    EXPECT_EQ(stats["bytes_read"], sent.size());
    EXPECT_EQ(stats["errors"], 0u);
    EXPECT_EQ(stats["running"], true);
    EXPECT_TRUE(capture.messages("error").empty());
}

// "done\npartial" is 5 + 7 = 12 bytes. Waiting for all 12 shows the partial line reached the
// worker before stop(), so it was read but never published.
TEST_F(SerialDriverPty, PartialLineAtStopIsNeverPublished) {
    auto driver = make({{"parser", "raw"}});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    pty_.write("done\npartial");
    ASSERT_TRUE(wait_for([&] { return driver->bytes_read() == 12; }));
    driver->stop();
    EXPECT_EQ(payloads(), std::vector<std::string>{R"({"raw":"done"})"});
}

// Only the second driver's log lines are captured, because the capture starts after the first has
// opened. The first driver must still publish afterwards.
TEST_F(SerialDriverPty, SecondDriverOnTheSamePortFailsToOpen) {
    auto first = make({{"parser", "raw"}}, "first");
    first->start();
    ASSERT_TRUE(wait_open(*first));
    test::LogCapture capture;
    auto second = make({{"parser", "raw"}}, "second");
    second->start();
    // A refused open writes three error lines and ends the worker, so the test waits for both
    // before writing.
    ASSERT_TRUE(wait_for([&] { return capture.count("error") == 3; }));
    ASSERT_TRUE(wait_for([&] { return !second->running(); }));
    pty_.write("one\n");
    ASSERT_TRUE(wait_for([&] { return first->messages_sent() == 1; }));
    second->stop();
    first->stop();
    const std::string failed = "Failed to open serial port " + pty_.slave_path;
    const std::string busy =
        pty_.slave_path + ": Device or resource busy; another program or source holds the device";
    EXPECT_EQ(capture.messages("error"), (std::vector<std::string>{failed, busy, failed}));
    // last_error holds the same reason line the log shows.
    EXPECT_EQ(second->stats()["last_error"], busy);
    EXPECT_EQ(second->bytes_read(), 0u);
    EXPECT_EQ(first->messages_sent(), 1u);
}

// Without the reconnect option, the hang-up ends the driver: state "ended", no reconnects, and a
// single error line carrying the same reason as last_error.
TEST_F(SerialDriverPty, HangUpIsReportedOnceAndEndsTheDriver) {
    auto driver = make({{"parser", "raw"}});
    test::LogCapture log;
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    pty_.write("half");
    ASSERT_TRUE(wait_for([&] { return driver->bytes_read() == 4; }));
    pty_.close_master();

    ASSERT_TRUE(wait_for([&] { return !driver->running(); }));
    const auto stats = driver->stats();
    EXPECT_EQ(stats["state"], "ended");
    EXPECT_EQ(stats["reconnects"], 0);
    const std::string reason = stats["last_error"];
    EXPECT_FALSE(reason.empty());
    driver->stop();
    EXPECT_EQ(log.messages("error"),
              std::vector<std::string>{"Lost serial port " + pty_.slave_path + ": " + reason});
    // The partial line is never published, and nothing was dropped or crashed.
    EXPECT_EQ(driver->messages_sent(), 0u);
    EXPECT_EQ(driver->errors(), 0u);
}

// reconnect_max_ms of 100 caps the wait between attempts to reopen. The link and its folder are
// removed before the hang-up, so every attempt fails and the driver stays in "waiting".
TEST_F(SerialDriverPty, HangUpWithReconnectWaitsWithoutSpinningAndStopsAtOnce) {
    // The driver opens a link to the terminal, as to a /dev/serial/by-id name. The link goes
    // with the device: the terminal's own number may be handed to another test's terminal at
    // once, which the reopening worker would then take for this device coming back.
    char folder[] = "/tmp/velto-port-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/port";
    ASSERT_EQ(::symlink(pty_.slave_path.c_str(), link.c_str()), 0);
    auto driver = std::make_unique<SerialDriver>(
        serial_config({{"port", link}, {"parser", "raw"}, {"reconnect", true},
                       {"reconnect_max_ms", 100}}),
        sink_);
    test::LogCapture log;
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    ::unlink(link.c_str());
    ::rmdir(folder);
    pty_.close_master();
    // Waiting for "waiting" ensures the measured window below covers only the retry loop.
    ASSERT_TRUE(wait_for([&] { return driver->stats()["state"] == "waiting"; }));

    // The hung-up node is gone from the worker; it reopens the path every 100 ms at most. A
    // worker that retried without pausing would burn close to a whole core over this window.
    timespec cpu_before{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(400ms);
    timespec cpu_after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    // The nanosecond difference may be negative when the second count has rolled over, and adding
    // it to the seconds difference still gives the total. For example, 1.9 s to 2.1 s is 1 s plus
    // -0.8 s, which is 0.2 s.
    const auto cpu = std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                     std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
    EXPECT_TRUE(driver->running());
    // Process CPU time counts every thread of the test process, so the bound of a quarter of the
    // wall time holds for the whole process, not only the worker.
    EXPECT_LT(cpu, wall / 4) << "cpu " << cpu.count() << " ns over " << wall.count() << " ns";

    const auto stop_start = std::chrono::steady_clock::now();
    driver->stop();
    const auto stop_time = std::chrono::steady_clock::now() - stop_start;
    std::printf("[ figures  ] stop of a waiting serial driver took %.2f ms\n",
                std::chrono::duration<double, std::milli>(stop_time).count());
    EXPECT_LT(stop_time, 1s);
    EXPECT_EQ(driver->stats()["state"], "ended");
    // One error and one warning are expected over the whole run, for the hang-up and the wait, not
    // one line per failed attempt to reopen.
    EXPECT_EQ(log.messages("error").size(), 1u);
    EXPECT_EQ(log.messages("warning").size(), 1u);
}

// The driver is idle, with nothing to read, so stop() has to interrupt a blocking read rather than
// wait for data.
TEST_F(SerialDriverPty, StopReturnsWithinAboutOneReadTimeout) {
    auto driver = make({});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    const auto start = std::chrono::steady_clock::now();
    driver->stop();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("[ figures  ] stop of an idle serial driver took %.1f ms\n",
                std::chrono::duration<double, std::milli>(elapsed).count());
    // Generous for a loaded, sanitised run: one read time-out is 50 ms.
    EXPECT_LT(elapsed, 1s);
    EXPECT_FALSE(driver->running());
}

// reset() runs the destructor on a running driver. The second driver can open only if the first
// closed the port and released its exclusive hold.
TEST_F(SerialDriverPty, DestroyingARunningDriverStopsIt) {
    auto driver = make({{"parser", "raw"}});
    driver->start();
    ASSERT_TRUE(wait_open(*driver));
    driver.reset();
    // The port was closed and unlocked: another driver can open it now.
    auto next = make({{"parser", "raw"}});
    next->start();
    ASSERT_TRUE(wait_open(*next));
    pty_.write("z\n");
    EXPECT_TRUE(wait_for([&] { return next->messages_sent() == 1; }));
    next->stop();
}

// ---- open failures ----------------------------------------------------------------------------

struct OpenFailure {
    std::string name;
    std::string port;  // "<pty>" for the test's pseudo-terminal
    // Zero and negative rates pass the constructor, as the baudrate cases show, and fail only when
    // the port is opened.
    int baudrate;
    std::vector<std::string> errors;  // "{}" stands for the port, "{path}" for its device path
};

class SerialDriverOpenFailure : public testing::TestWithParam<OpenFailure> {};

// The regular file comes from mkstemp and is closed at once, since only its path is used. The
// driver lives in an inner scope, so it is destroyed before the file is removed.
TEST_P(SerialDriverOpenFailure, LogsAndEndsWithoutReading) {
    test::PtyPair pty;
    char regular[] = "/tmp/velto-regular-XXXXXX";
    const int fd = ::mkstemp(regular);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string port = GetParam().port;
    if (port == "<pty>") port = pty.slave_path;
    if (port == "<file>") port = regular;

    SensorBuffer ring;

    DriverSink sink(ring);
    test::LogCapture capture;
    {
        SerialDriver driver(serial_config({{"port", port}, {"baudrate", GetParam().baudrate}}),
                            sink);
        driver.start();
        // At least three lines are awaited here; the exact list is compared after the driver is
        // gone, so a later extra line would also fail.
        ASSERT_TRUE(wait_for([&] { return capture.count("error") >= 3; }));
        ASSERT_TRUE(wait_for([&] { return !driver.running(); }));
        const auto stats = driver.stats();
        EXPECT_EQ(stats["running"], false);
        EXPECT_EQ(stats["bytes_read"], 0u);
        EXPECT_EQ(stats["errors"], 0u);
        driver.stop();
    }
    ::unlink(regular);
    std::vector<std::string> expected;
    for (auto line : GetParam().errors) {
        if (const auto at = line.find("{path}"); at != std::string::npos) {
            // 6 is the length of "{path}", which is replaced by the device path the driver opens.
            // Every other line carries exactly one "{}" for the port as configured.
            line.replace(at, 6, SerialPort::device_path(port));
        } else {
            line.replace(line.find("{}"), 2, port);
        }
        expected.push_back(line);
    }
    EXPECT_EQ(capture.messages("error"), expected);
    // No open failure publishes anything.
    EXPECT_TRUE(ring.empty());
}

// The empty port resolves to a directory, and a missing device gets a hint to list ports. A
// regular file and /dev/null fail at GetCommState with "Inappropriate ioctl for device", and rates
// of 0 or -9600 fail at SetCommState with "Invalid argument". Every case ends with the same
// "Failed to open" line.
INSTANTIATE_TEST_SUITE_P(
    Ports, SerialDriverOpenFailure,
    testing::Values(
        OpenFailure{"EmptyPort", "", 115200,
                    {"Failed to open serial port {}",
                     "{path}: Is a directory; this is a directory, not a device",
                     "Failed to open serial port {}"}},
        OpenFailure{"MissingDevice", "ttyVeltoMissing", 115200,
                    {"Failed to open serial port {}",
                     "{path}: No such file or directory; `velto ports` lists the serial ports "
                     "present",
                     "Failed to open serial port {}"}},
        OpenFailure{"RegularFile", "<file>", 115200,
                    {"GetCommState failed for {}",
                     "{path}: Inappropriate ioctl for device; this is not a serial port",
                     "Failed to open serial port {}"}},
        OpenFailure{"DevNull", "/dev/null", 115200,
                    {"GetCommState failed for {}",
                     "{path}: Inappropriate ioctl for device; this is not a serial port",
                     "Failed to open serial port {}"}},
        OpenFailure{"ZeroBaudrate", "<pty>", 0,
                    {"SetCommState failed for {}",
                     "{path}: Invalid argument; check the baudrate, which the port refuses",
                     "Failed to open serial port {}"}},
        OpenFailure{"NegativeBaudrate", "<pty>", -9600,
                    {"SetCommState failed for {}",
                     "{path}: Invalid argument; check the baudrate, which the port refuses",
                     "Failed to open serial port {}"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velto
