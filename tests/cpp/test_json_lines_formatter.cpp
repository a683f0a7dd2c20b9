// JsonLinesFormatter: lines as the Python reference formatter writes them. The expected lines
// below were written by that formatter; the Python tests compare the two on many more payloads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "json/json_lines_formatter.hpp"

namespace velto {
namespace {

// One table row: a message built from these fields and the single line the formatter must write
// for it.
struct Case {
    const char* name;
    std::string_view source_id;
    std::string_view payload;
    double timestamp;
    std::string_view line;  // without the newline
};

// Names a failing row by its description in gtest output instead of a byte dump.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The protocol is always "serial" here, so every expected line carries "protocol":"serial".
SensorMessage message(const Case& c) {
    SensorMessage msg;
    msg.set_source_id(c.source_id);
    msg.set_protocol("serial");
    msg.timestamp = c.timestamp;
    // The payload goes in as raw bytes, so rows can hold invalid UTF-8, NUL bytes or nothing at
    // all.
    msg.set_payload({reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size()});
    msg.payload_size = static_cast<std::uint32_t>(c.payload.size());
    return msg;
}

// Written in each expected line as 1797312001.2251, the shortest text that reads back as the same
// double.
constexpr double kNow = 1797312001.2251;

const Case kCases[] = {
    {"flat JSON keeps its text", "thermo", R"({"hum":40.25,"seq":7,"temp_c":21.5})", kNow,
     R"({"source_id":"thermo","protocol":"serial","timestamp":1797312001.2251,"payload":{"hum":40.25,"seq":7,"temp_c":21.5}})"},
    {"spaces go, member order stays, floats as repr", "s",
     R"( {"b": [1, 2.50, {"c": null}], "a": true, "e": 1E2} )", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload":{"b":[1,2.5,{"c":null}],"a":true,"e":100.0}})"},
    {"a repeated key keeps its first place and last value", "s",
     R"({"a":1,"b":2,"a":{"x":3,"x":4}})", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload":{"a":{"x":4},"b":2}})"},
    {"escapes are read and written as Python writes them", "s",
     "[\"\\u00e9\\/\\n\\u0001\\ud83d\\ude00\", \"\xc3\xa9\x7f\"]", kNow,
     "{\"source_id\":\"s\",\"protocol\":\"serial\",\"timestamp\":1797312001.2251,\"payload\":"
     "[\"\xc3\xa9/\\n\\u0001\xf0\x9f\x98\x80\",\"\xc3\xa9\x7f\"]}"},
    {"a lone surrogate makes the whole line ASCII", "caf\xc3\xa9",
     "{\"t\":\"\\ud800 \xc3\xa9\x7f\"}", kNow,
     R"({"source_id":"caf\u00e9","protocol":"serial","timestamp":1797312001.2251,"payload":{"t":"\ud800 \u00e9\u007f"}})"},
    {"numbers as Python reads and writes them", "s",
     "[-0,-0.0,1e400,-1e400,1e-400,12345678901234567890123,0.1e1,1.0,100.0,1e16,0.00001]", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload":[0,-0.0,Infinity,-Infinity,0.0,12345678901234567890123,1.0,1.0,100.0,1e+16,1e-05]})"},
    {"a lone surrogate in a payload that is not JSON leaves the line as it is", "caf\xc3\xa9",
     "[\"\\ud800\", x", kNow,
     "{\"source_id\":\"caf\xc3\xa9\",\"protocol\":\"serial\",\"timestamp\":1797312001.2251,"
     "\"payload_base64\":\"WyJcdWQ4MDAiLCB4\"}"},
    {"invalid UTF-8 is base64", "s", "{\"a\":\"\xff\"}", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload_base64":"eyJhIjoi/yJ9"})"},
    {"binary bytes are base64", "spi0", std::string_view("\x00\x01\x02\xfe\xff", 5), kNow,
     R"({"source_id":"spi0","protocol":"serial","timestamp":1797312001.2251,"payload_base64":"AAEC/v8="})"},
    {"an empty payload is empty base64", "s", "", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload_base64":""})"},
    {"NaN is refused", "s", "[NaN]", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload_base64":"W05hTl0="})"},
    {"a byte order mark is refused", "s", "\xef\xbb\xbf{}", kNow,
     R"({"source_id":"s","protocol":"serial","timestamp":1797312001.2251,"payload_base64":"77u/e30="})"},
    {"text fields are escaped, small timestamps use an exponent", "a\"\\\n\x01", R"("x")", 1e-7,
     R"({"source_id":"a\"\\\n\u0001","protocol":"serial","timestamp":1e-07,"payload":"x"})"},
};

class JsonLinesFormatterTable : public ::testing::TestWithParam<Case> {};

TEST_P(JsonLinesFormatterTable, WritesTheLineThePythonReferenceWrites) {
    const Case& c = GetParam();
    JsonLinesFormatter formatter;
    // The text already in out must survive, so append_line adds to the buffer rather than
    // replacing it.
    std::string out = "before\n";
    formatter.append_line(message(c), out);
    EXPECT_EQ(out, "before\n" + std::string(c.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Payloads, JsonLinesFormatterTable, ::testing::ValuesIn(kCases));

// One formatter keeps the head of its last line: every case, written twice in a row and after
// every other case, gives the line a fresh formatter gives.
TEST(JsonLinesFormatter, AFormatterThatWroteOtherLinesWritesEachLineAsAFreshOne) {
    JsonLinesFormatter formatter;
    for (const Case& before : kCases) {
        for (const Case& c : kCases) {
            std::string out;
            // Clearing after the first write leaves only the formatter's own stored head to carry
            // state from the previous row into the next.
            formatter.append_line(message(before), out);
            out.clear();
            formatter.append_line(message(c), out);
            // Writing the same row twice also checks the path where the stored head is reused
            // unchanged.
            formatter.append_line(message(c), out);
            const std::string line = std::string(c.line) + "\n";
            EXPECT_EQ(out, line + line) << before.name << ", then " << c.name;
        }
    }
}

TEST(JsonLinesFormatter, TheHeadFollowsTheProtocolAndIgnoresBytesPastATerminator) {
    const std::string_view payload = "1";
    SensorMessage a;
    a.set_source_id("s");
    a.set_protocol("serial");
    a.set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    // b is a copy of a with only the protocol changed, so the head must be rebuilt for it and
    // again when a returns.
    SensorMessage b = a;
    b.set_protocol("i2c");
    SensorMessage c = a;
    // Index 5 of source_id and index 20 of protocol lie past the terminator written for "s" and
    // "serial". c must still give a's line, so heads are compared by their text up to the
    // terminator.
    c.source_id[5] = 'x';  // past the terminator: the same source id
    c.protocol[20] = 'y';
    JsonLinesFormatter formatter;
    std::string out;
    for (const SensorMessage* msg : {&a, &b, &c, &a}) formatter.append_line(*msg, out);
    EXPECT_EQ(out,
              "{\"source_id\":\"s\",\"protocol\":\"serial\",\"timestamp\":0.0,\"payload\":1}\n"
              "{\"source_id\":\"s\",\"protocol\":\"i2c\",\"timestamp\":0.0,\"payload\":1}\n"
              "{\"source_id\":\"s\",\"protocol\":\"serial\",\"timestamp\":0.0,\"payload\":1}\n"
              "{\"source_id\":\"s\",\"protocol\":\"serial\",\"timestamp\":0.0,\"payload\":1}\n");
}

TEST(JsonLinesFormatter, DeepestNestingA512BytePayloadCanHold) {
    // 256 opening and 256 closing brackets fill 512 bytes. The formatter must still parse this as
    // JSON and not fall back to base64; the default empty source_id and protocol and timestamp 0.0
    // show in the expected line.
    const std::string payload = std::string(256, '[') + std::string(256, ']');
    SensorMessage msg;
    msg.set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    msg.payload_size = static_cast<std::uint32_t>(payload.size());
    JsonLinesFormatter formatter;
    std::string out;
    formatter.append_line(msg, out);
    EXPECT_EQ(out, R"({"source_id":"","protocol":"","timestamp":0.0,"payload":)" + payload + "}\n");
}

}  // namespace
}  // namespace velto
