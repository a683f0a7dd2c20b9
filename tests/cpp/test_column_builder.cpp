// The column builder against hand-checked expectations (the values json.loads gives each payload,
// as float where numeric), the name cap, hostile payloads, and builds racing a producer thread
// (run under ThreadSanitizer by the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "drivers/driver_sink.hpp"
#include "drivers/ready_signal.hpp"
#include "json/column_builder.hpp"
#include "json/flat_json_writer.hpp"

namespace velto {
namespace {

// Builds one message the way a driver would push it, with source "s", protocol "serial" and
// timestamp 1.0 unless given, which is why the timestamp column reads 1.0 on every row in the
// tests below.
SensorMessage record(std::string_view payload, std::string_view source = "s",
                     std::string_view protocol = "serial", double time = 1.0) {
    SensorMessage m;
    m.set_source_id(source);
    m.set_protocol(protocol);
    m.timestamp = time;
    m.set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    m.payload_size = static_cast<std::uint32_t>(payload.size());
    return m;
}

// Every payload goes to one builder under the single source "s" and one protocol, so finish()
// gives one SourceColumns whose rows follow the payloads' order.
std::vector<std::shared_ptr<SourceColumns>> build(const std::vector<std::string>& payloads,
                                                  std::string_view protocol = "serial") {
    std::vector<SensorMessage> records;
    for (const auto& p : payloads) records.push_back(record(p, "s", protocol));
    ColumnBuilder builder;
    builder.add(records);
    return builder.finish();
}

// Linear search by exact name; nullptr when no column of that name was made, which several tests
// use to prove a key left nothing behind.
const Column* find(const SourceColumns& s, std::string_view name) {
    for (const auto& c : s.columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// A text or bytes row is the slice of the shared data arena between offsets[row] and offsets[row +
// 1]; for example, offsets {0, 2, 5} over "abcde" give row 1 as "cde". A row that is not present
// gives nullopt, so an empty text and a missing value stay distinct.
std::optional<std::string> text_at(const Column& c, std::size_t row) {
    if (!c.present(row)) return std::nullopt;
    return c.data.substr(static_cast<std::size_t>(c.offsets[row]),
                         static_cast<std::size_t>(c.offsets[row + 1] - c.offsets[row]));
}

// NaN in an expected list stands for an absent row, since the number column holds NaN there; kInf
// is what an exponent past the double range parses to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One payload per row of the table; the expected numeric columns (NaN = absent) follow json.loads.
struct NumberCase {
    // One payload per row; `expected` must have one entry per payload, because the test first
    // checks the column's length against it.
    std::vector<std::string> payloads;
    std::string column;
    std::vector<double> expected;
};

class NumberColumns : public ::testing::TestWithParam<NumberCase> {};

// Each case builds one source and reads one numeric column; NaN is checked with isnan because NaN
// never compares equal to itself under EXPECT_EQ.
TEST_P(NumberColumns, AgreeWithJsonLoadsAsFloat) {
    const auto& param = GetParam();
    const auto sources = build(param.payloads);
    ASSERT_EQ(sources.size(), 1U);
    const Column* c = find(*sources[0], param.column);
    ASSERT_NE(c, nullptr) << param.column;
    ASSERT_EQ(c->kind, Column::Kind::kNumber);
    ASSERT_EQ(c->numbers.size(), param.expected.size());
    for (std::size_t i = 0; i < param.expected.size(); ++i) {
        if (std::isnan(param.expected[i])) {
            EXPECT_TRUE(std::isnan(c->numbers[i])) << "row " << i;
        } else {
            EXPECT_EQ(c->numbers[i], param.expected[i]) << "row " << i;
        }
    }
}

// Worked cases: 9007199254740993 is 2^53 + 1 and rounds to the nearest double, 2^53; 1e309
// overflows to infinity and 1e-400 underflows to 0; a repeated key keeps its last value; a
// top-level scalar becomes the column "value"; a payload key "timestamp" becomes
// "payload.timestamp" so it cannot collide with the record's own timestamp column.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberColumns,
    ::testing::Values(
        NumberCase{{R"({"a":1,"b":2.5})", R"({"a":-3})"}, "a", {1.0, -3.0}},
        NumberCase{{R"({"a":1,"b":2.5})", R"({"a":-3})"}, "b", {2.5, kNaN}},
        NumberCase{{R"({"n":{"x":{"y":7}}})"}, "n.x.y", {7.0}},
        NumberCase{{R"({"v":[1,[2,3]]})"}, "v[1][0]", {2.0}},
        NumberCase{{R"([4,5])"}, "[1]", {5.0}},
        NumberCase{{R"(42)"}, "value", {42.0}},
        NumberCase{{R"({"t":true,"f":false})"}, "t", {1.0}},
        NumberCase{{R"({"t":true,"f":false})"}, "f", {0.0}},
        NumberCase{{R"({"n":null})", R"({"n":2})"}, "n", {kNaN, 2.0}},
        NumberCase{{R"({"big":9007199254740993})"}, "big", {9007199254740992.0}},
        NumberCase{{R"({"big":123456789012345678901234567890})"}, "big",
                   {123456789012345678901234567890.0}},
        NumberCase{{R"({"e":1e308,"m":-1E-5})"}, "e", {1e308}},
        NumberCase{{R"({"e":1e309})"}, "e", {kInf}},
        NumberCase{{R"({"e":-1e999})"}, "e", {-kInf}},
        NumberCase{{R"({"e":1e-400})"}, "e", {0.0}},
        NumberCase{{R"({"z":-0.0,"k":0.1})"}, "k", {0.1}},
        NumberCase{{" \t{\"w\" : 3 }\r\n"}, "w", {3.0}},
        NumberCase{{R"({"d":1,"d":2})"}, "d", {2.0}},
        NumberCase{{R"({"\u00e9t\u00e9":5})"}, "\xc3\xa9t\xc3\xa9", {5.0}},
        NumberCase{{R"({"ключ":6})"}, "ключ", {6.0}},
        NumberCase{{R"({"timestamp":9})"}, "payload.timestamp", {9.0}}));

// The column starts as a number and turns text at row 1, so row 0 keeps its JSON text as written
// ("1.50", not "1.5"). Null, a missing key and an array all count as absent (null_count 3), while
// the array's element gets its own column.
TEST(ColumnBuilder, MixedColumnHoldsEachValueAsJsonLoadsShowsIt) {
    const auto sources =
        build({R"({"v":1.50})", R"({"v":"hi \"x\" \u00e9\ud83d\ude00"})", R"({"v":true})",
               R"({"v":null})", R"({})", R"({"v":[1]})"});
    const Column* c = find(*sources[0], "v");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, Column::Kind::kText);
    EXPECT_EQ(text_at(*c, 0), "1.50");  // a non-string value as its JSON text
    EXPECT_EQ(text_at(*c, 1), "hi \"x\" \xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text_at(*c, 2), "true");
    EXPECT_EQ(text_at(*c, 3), std::nullopt);
    EXPECT_EQ(text_at(*c, 4), std::nullopt);
    EXPECT_EQ(text_at(*c, 5), std::nullopt);
    EXPECT_EQ(c->null_count, 3U);
    const Column* array = find(*sources[0], "v[0]");
    ASSERT_NE(array, nullptr);
    // The array column has one slot per row of the source, so its value sits at row 5, where the
    // array appeared.
    EXPECT_EQ(array->numbers[5], 1.0);
}

// Keys take columns in the order they first appear across rows, not sorted: "a" seen in row 0
// keeps its place when row 1 repeats it after the new "c".
TEST(ColumnBuilder, TimestampComesFirstAndNamesKeepFirstAppearance) {
    const auto sources = build({R"({"b":1,"a":2})", R"({"c":3,"a":4})"});
    std::vector<std::string> names;
    for (const auto& c : sources[0]->columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "b", "a", "c"}));
    EXPECT_EQ(sources[0]->rows, 2U);
    // Both records carry the default timestamp 1.0 from record().
    EXPECT_EQ(sources[0]->columns[0].numbers, (std::vector<double>{1.0, 1.0}));
}

// Payloads json.loads refuses, and SPI/I2C bytes whatever they look like, are bytes.
class BytesPayloads : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The first row is refused and lands in "payload" as the raw bytes. For serial, the valid second
// row has no payload value and fills "x" instead, while "x" stays NaN on the refused row.
TEST_P(BytesPayloads, GoToThePayloadColumn) {
    const auto& [protocol, payload] = GetParam();
    const auto sources = build({payload, R"({"x":1})"}, protocol);
    const Column* c = find(*sources[0], "payload");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, Column::Kind::kBytes);
    EXPECT_EQ(text_at(*c, 0), payload);
    if (protocol == "serial") {
        EXPECT_EQ(text_at(*c, 1), std::nullopt);
        EXPECT_EQ(find(*sources[0], "x")->numbers[1], 1.0);
        // Nothing of the refused text leaked into other columns.
        EXPECT_TRUE(std::isnan(find(*sources[0], "x")->numbers[0]));
    }
}

// SPI and I2C payloads are bytes whatever they hold, even "7". The serial cases are each refused
// as JSON: a leading zero, NaN, a lone surrogate escape, a raw 0xff byte, a raw newline inside a
// string, trailing text, an empty payload and 100 levels of nesting.
INSTANTIATE_TEST_SUITE_P(
    Table, BytesPayloads,
    ::testing::Values(std::pair<std::string, std::string>{"spi", "\x01\x02\x00\xff"},
                      std::pair<std::string, std::string>{"i2c", "7"},
                      std::pair<std::string, std::string>{"serial", R"({"a":1,"b":[1,2)"},
                      std::pair<std::string, std::string>{"serial", R"({"a":01})"},
                      std::pair<std::string, std::string>{"serial", R"({"a":NaN})"},
                      std::pair<std::string, std::string>{"serial", R"({"a":"\ud800"})"},
                      std::pair<std::string, std::string>{"serial", "{\"a\":\"\xff\"}"},
                      std::pair<std::string, std::string>{"serial", "{\"a\":\"x\ny\"}"},
                      std::pair<std::string, std::string>{"serial", R"({"a":1} x)"},
                      std::pair<std::string, std::string>{"serial", ""},
                      std::pair<std::string, std::string>{"serial", std::string(100, '[') +
                                                                        std::string(100, ']')}));

// The 600-character string exceeds the message capacity, so the stored payload is cut to
// kPayloadCapacity bytes and no longer parses. It becomes bytes, and "first", which a partial
// parse would have reached, must not appear as a column.
TEST(ColumnBuilder, CutPayloadIsBytesAndLeavesNoColumnsBehind) {
    std::string big = R"({"first":1,"long":")" + std::string(600, 'x') + "\"}";
    const auto sources = build({big});
    const Column* c = find(*sources[0], "payload");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(text_at(*c, 0)->size(), SensorMessage::kPayloadCapacity);
    EXPECT_EQ(find(*sources[0], "first"), nullptr);
}

// The columns run timestamp, k0, s, then one per new key. With timestamp and s taking two,
// kMaxColumns - 2 of the 5000 k-keys get a column, and every later line drops exactly one field.
TEST(ColumnBuilder, NewKeyOnEveryLineStopsAtTheCapAndCounts) {
    std::vector<std::string> payloads;
    for (int i = 0; i < 5000; ++i) payloads.push_back("{\"k" + std::to_string(i) + "\":1,\"s\":2}");
    const auto sources = build(payloads);
    EXPECT_EQ(sources[0]->columns.size(), ColumnBuilder::kMaxColumns);
    // "s" took the second name; the keys k1022 onwards found no room.
    EXPECT_EQ(sources[0]->fields_dropped, 5000U - (ColumnBuilder::kMaxColumns - 2));
    // Names taken before the cap keep filling after it: "s" still has its value on the last row.
    EXPECT_EQ(find(*sources[0], "s")->numbers[4999], 2.0);
}

// Sources come out in order of first appearance ("b" before "a"), not sorted, and a source's rows
// stay together across interleaved records.
TEST(ColumnBuilder, SourcesInOrderOfFirstAppearance) {
    std::vector<SensorMessage> records{record(R"({"a":1})", "b"), record(R"({"a":2})", "a"),
                                       record(R"({"a":3})", "b")};
    ColumnBuilder builder;
    builder.add(records);
    const auto sources = builder.finish();
    ASSERT_EQ(sources.size(), 2U);
    EXPECT_EQ(sources[0]->source_id, "b");
    EXPECT_EQ(find(*sources[0], "a")->numbers, (std::vector<double>{1.0, 3.0}));
    // finish() hands everything out and leaves the builder empty, so a second finish gives no
    // sources.
    EXPECT_TRUE(builder.finish().empty());
}

// arm(n) asks for a notification once the ring holds at least n records; wait(0) only polls, so
// each check returns at once.
TEST(ReadySignal, ArmedSinkNotifiesOnceWhenRecordsArrive) {
    SensorBuffer ring;
    ReadySignal ready;
    DriverSink sink(ring, &ready);
    sink.arm(1);
    EXPECT_FALSE(ready.wait(0));
    sink.push(record("{}"));
    // The first push met the armed count of one, so the signal is set.
    EXPECT_TRUE(ready.wait(0));
    sink.arm(3);  // one queued, three wanted
    // Re-arming clears the earlier notification; one record is queued against three wanted.
    EXPECT_FALSE(ready.wait(0));
    sink.push(record("{}"));
    EXPECT_FALSE(ready.wait(0));
    sink.push(record("{}"));
    EXPECT_TRUE(ready.wait(0));
    // After the drain the ring is empty, so arm(1) has nothing to count and the signal stays
    // clear.
    ring.drain();
    sink.arm(1);
    EXPECT_FALSE(ready.wait(0));
}

// A producer thread streams through the sink while this thread drains into builders and arms
// the signal; every record arrives once, in order, with its value.
TEST(ColumnBuilderConcurrency, BuildsWhileAProducerPushes) {
    // The producer pushes 200000 numbered records while this thread drains, builds and checks that
    // the values arrive as 0, 1, 2, … with no gap or repeat. The 60-second deadline turns a lost
    // record into a failure rather than a hang.
    SensorBuffer ring;
    ReadySignal ready;
    DriverSink sink(ring, &ready);
    constexpr int kRecords = 200000;
    std::thread producer([&] {
        for (int i = 0; i < kRecords;) {
            // push returns false when the record is not taken; i advances only on success, so
            // every value is pushed exactly once however often the ring is full.
            if (sink.push(record("{\"i\":" + std::to_string(i) + "}"))) ++i;
        }
    });
    double expected = 0.0;
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < kRecords && std::chrono::steady_clock::now() < deadline) {
        ColumnBuilder builder;
        // A drain can yield more than one run, for example when the queued slots wrap around the
        // ring; each run is added in turn, so order is kept.
        ring.drain_runs([&](std::span<const SensorMessage> run) { builder.add(run); });
        // Arming after the drain means any record pushed while this batch is built ends the next
        // wait early; wait(10) bounds the sleep otherwise.
        sink.arm(1);
        for (const auto& s : builder.finish()) {
            for (double v : find(*s, "i")->numbers) {
                ASSERT_EQ(v, expected);
                expected += 1.0;
                ++seen;
            }
        }
        ready.wait(10);
    }
    producer.join();
    EXPECT_EQ(seen, static_cast<std::size_t>(kRecords));
}

// The recording's rules: each text below is what json.dumps(json.loads(payload)) gives the value
// (checked with Python), in a column made text by the string of the first row.
struct TextCase {
    std::string value;
    std::string expected;
};

class RecordingTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(RecordingTexts, ReadAsJsonDumpsWritesThem) {
    // Under the recording rules the first row's string makes "x" a text column, so the second row
    // shows how a value of each kind is written as text: for example "1e5" becomes "100000.0",
    // "-0" becomes "0", "1e400" becomes "Infinity" and "123456789012345678901" keeps every digit.
    ColumnBuilder builder(ColumnRules::recording());
    builder.add_payload(R"({"x":"s"})");
    builder.add_payload("{\"x\":" + GetParam().value + "}");
    const auto sources = builder.finish();
    ASSERT_EQ(sources.size(), 1U);
    const Column* c = find(*sources[0], "x");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, Column::Kind::kText);
    EXPECT_EQ(text_at(*c, 1), GetParam().expected) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingTexts,
    ::testing::Values(TextCase{"1", "1"}, TextCase{"-0", "0"}, TextCase{"-0.0", "-0.0"},
                      TextCase{"1.50", "1.5"}, TextCase{"1e5", "100000.0"},
                      TextCase{"1E-7", "1e-07"}, TextCase{"0.0001", "0.0001"},
                      TextCase{"1e16", "1e+16"}, TextCase{"1e15", "1000000000000000.0"},
                      TextCase{"123456789012345678901", "123456789012345678901"},
                      TextCase{"2.5E+300", "2.5e+300"}, TextCase{"1e400", "Infinity"},
                      TextCase{"-1e400", "-Infinity"}, TextCase{"5e-324", "5e-324"},
                      TextCase{"true", "true"}, TextCase{"null", "null"},
                      TextCase{"{ }", "{}"}, TextCase{"[]", "[]"}));

// Columns as comparable values: name, kind, and each row as text (numbers by their bits' text).
std::vector<std::vector<std::string>> columns_of(const SourceColumns& s) {
    // Flattens a source into comparable rows of strings. Absent numbers become "nan" and absent
    // texts become "<absent>", so two sources compare equal exactly when they agree on names,
    // kinds and every row.
    std::vector<std::vector<std::string>> out;
    for (const Column& c : s.columns) {
        // The first two entries are the column's name and its kind as an integer.
        std::vector<std::string> rows = {c.name, std::to_string(static_cast<int>(c.kind))};
        for (std::size_t r = 0; r < s.rows; ++r) {
            if (c.kind == Column::Kind::kNumber) {
                rows.push_back(std::isnan(c.numbers[r]) ? "nan" : std::to_string(c.numbers[r]));
            } else {
                rows.push_back(text_at(c, r).value_or("<absent>"));
            }
        }
        out.push_back(std::move(rows));
    }
    return out;
}

// Payloads read in place (add_payloads) give the columns that copying each one gives
// (add_payload): texts of numbers in a column that turns text, escaped strings decoded into the
// arena, keys with escapes, empty containers, payloads that are not JSON (bytes under the default
// rules), with and without rows added before.
TEST(ColumnBuilder, PayloadsReadInPlaceGiveWhatCopiedPayloadsGive) {
    // The mix covers a column that turns text in row 1, an escaped key, empty containers, non-JSON
    // text, an empty payload, a bare scalar, a surrogate pair and a cut-off object.
    const std::vector<std::string> payloads = {
        R"({"a":1.50,"s":"plain","n":{"x":[1,2]}})", R"({"a":"now text","s":"tab\tand \u00e9"})",
        R"({"k\"ey":1e5,"e":{},"l":[]})", "not json", "", R"([true,null,-0])", "7",
        R"({"a":2,"s":"\ud83d\ude00","n":{"x":[3]}})", R"({"cut":)"};
    std::string data = "PREFIX";  // payloads need not start at the buffer's front
    // offsets starts at the prefix's length and gains one entry per payload, so n payloads give n
    // + 1 offsets and payload i is data[offsets[i], offsets[i + 1]).
    std::vector<std::int32_t> offsets = {static_cast<std::int32_t>(data.size())};
    for (const auto& p : payloads) {
        data += p;
        offsets.push_back(static_cast<std::int32_t>(data.size()));
    }
    // Four runs: each rule set, with and without a row added first, so in-place rows must also
    // append correctly after columns that already exist.
    for (const ColumnRules& rules : {ColumnRules::recording(), ColumnRules{}}) {
        for (const bool before : {false, true}) {
            ColumnBuilder copied(rules);
            ColumnBuilder in_place(rules);
            if (before) {
                copied.add_payload(R"({"first":"\u0041"})");
                in_place.add_payload(R"({"first":"\u0041"})");
            }
            for (const auto& p : payloads) copied.add_payload(p);
            in_place.add_payloads(data, offsets);
            const auto expected = copied.finish();
            const auto got = in_place.finish();
            ASSERT_EQ(got.size(), 1U);
            ASSERT_EQ(expected.size(), 1U);
            // Every payload makes a row, including the non-JSON and empty ones, plus one for the
            // extra first row.
            EXPECT_EQ(got[0]->rows, payloads.size() + (before ? 1 : 0));
            EXPECT_EQ(columns_of(*got[0]), columns_of(*expected[0]))
                << "python_text=" << rules.python_text << " before=" << before;
        }
    }
}

// Under the recording rules a payload key "timestamp" keeps its name beside the record's
// timestamp, so the name appears twice, and "payload" flattens to "payload.a". The empty key, the
// bare scalar 5, "not json" and the payload with a leading space add no column, yet each still
// counts as a row. A null is kept as the text "null".
TEST(ColumnBuilder, RecordingRulesKeepNamesAndSkipWhatJsonLoadsSkipped) {
    ColumnBuilder builder(ColumnRules::recording());
    for (const char* payload : {R"({"timestamp":1,"payload":{"a":2},"":3,"e":{}})", "5",
                                "not json", R"( {"late":1})", R"({"n":null})"}) {
        builder.add_payload(payload);
    }
    const auto sources = builder.finish();
    ASSERT_EQ(sources.size(), 1U);
    std::vector<std::string> names;
    for (const Column& c : sources[0]->columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "timestamp", "payload.a", "e", "n"}));
    EXPECT_EQ(sources[0]->rows, 5U);
    EXPECT_EQ(text_at(*find(*sources[0], "n"), 4), "null");
}

// split groups the records by source in order of first appearance. Each source keeps its own
// timestamps and raw payloads, and it gets a "protocol" column only when its records came over
// more than one protocol, as "t" does with spi and i2c.
TEST(ColumnBuilder, SplitKeepsEachSourcesTimesPayloadsAndOtherProtocols) {
    std::vector<SensorMessage> records = {record("ab", "s", "serial", 1.0),
                                          record("", "t", "spi", 2.0),
                                          record("cde", "s", "serial", 3.0),
                                          record("f", "t", "i2c", 4.0)};
    const auto sources = ColumnBuilder::split(records);
    ASSERT_EQ(sources.size(), 2U);
    const SourceColumns& s = *sources[0];
    EXPECT_EQ(s.source_id, "s");
    EXPECT_EQ(s.protocol, "serial");
    ASSERT_EQ(s.columns.size(), 2U);  // one protocol: no protocol column
    EXPECT_EQ(s.columns[0].numbers, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(text_at(s.columns[1], 0), "ab");
    EXPECT_EQ(text_at(s.columns[1], 1), "cde");
    const SourceColumns& t = *sources[1];
    ASSERT_EQ(t.columns.size(), 3U);
    EXPECT_EQ(t.columns[2].name, "protocol");
    EXPECT_EQ(text_at(t.columns[2], 0), "spi");
    EXPECT_EQ(text_at(t.columns[2], 1), "i2c");
    // An empty payload is a present row holding "", not an absent one.
    EXPECT_EQ(text_at(t.columns[1], 0), "");
    EXPECT_TRUE(ColumnBuilder::split({}).empty());
}


// --- Payload notes: the values a serial driver learnt while writing a payload ---

// Records and notes made the way the serial driver makes them: each line through the flat writer,
// its key order interned when it changes; lines the writer declines are pushed as written,
// without a note.
struct NotedRecords {
    // The notes run parallel to the records, one per record. Shape ids in the notes refer to this
    // table.
    std::vector<SensorMessage> records;
    std::vector<PayloadNote> notes;
    ShapeTable shapes;

    // A line the writer declines is pushed as written with a default note. A written line with
    // members gets the id of its key order, interned only when the writer's key-order version
    // changes, so runs of lines with the same keys share one intern.
    explicit NotedRecords(const std::vector<std::string>& lines) {
        FlatJsonWriter writer;
        std::uint64_t version = 0;
        std::uint32_t shape = 0;
        for (const std::string& line : lines) {
            std::string payload;
            PayloadNote note;
            if (!writer.write(line, payload, &note)) {
                payload = line;
                note = PayloadNote{};
            } else if (note.count > 0) {
                if (writer.key_order_version() != version) {
                    version = writer.key_order_version();
                    shape = shapes.intern(writer.key_order());
                }
                note.shape = shape;
            }
            records.push_back(record(payload));
            notes.push_back(note);
        }
    }

    // A note whose shape is 0 carries nothing the builder can use; only lines with a nonzero shape
    // count as noted.
    std::size_t noted() const {
        std::size_t n = 0;
        for (const auto& note : notes) n += note.shape != 0 ? 1 : 0;
        return n;
    }
};

// Every column, byte for byte (NaN as NaN), and the counts.
void expect_same_columns(const std::vector<std::shared_ptr<SourceColumns>>& got,
                         const std::vector<std::shared_ptr<SourceColumns>>& want) {
    // Compares every column field by field. Numbers are compared by memcmp of their bits, so NaN
    // matches NaN and -0.0 does not match 0.0.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t s = 0; s < got.size(); ++s) {
        const SourceColumns& a = *got[s];
        const SourceColumns& b = *want[s];
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.fields_dropped, b.fields_dropped);
        ASSERT_EQ(a.columns.size(), b.columns.size());
        for (std::size_t c = 0; c < a.columns.size(); ++c) {
            const Column& x = a.columns[c];
            const Column& y = b.columns[c];
            SCOPED_TRACE(y.name);
            EXPECT_EQ(x.name, y.name);
            EXPECT_EQ(x.kind, y.kind);
            ASSERT_EQ(x.numbers.size(), y.numbers.size());
            for (std::size_t r = 0; r < x.numbers.size(); ++r) {
                EXPECT_EQ(std::memcmp(&x.numbers[r], &y.numbers[r], sizeof(double)), 0)
                    << "row " << r << ": " << x.numbers[r] << " against " << y.numbers[r];
            }
            EXPECT_EQ(x.offsets, y.offsets);
            EXPECT_EQ(x.data, y.data);
            EXPECT_EQ(x.validity, y.validity);
            EXPECT_EQ(x.null_count, y.null_count);
        }
    }
}

// The same records are built twice, once through their notes and once by parsing every payload.
// The columns must match bit for bit, and values_parsed must match as well, under both rule sets.
void expect_notes_change_nothing(const std::vector<std::string>& lines, const ColumnRules& rules,
                                 std::size_t min_noted) {
    NotedRecords noted(lines);
    EXPECT_GE(noted.noted(), min_noted);
    ColumnBuilder with_notes(rules);
    with_notes.add(noted.records, noted.notes, noted.shapes);
    ColumnBuilder parsed(rules);
    parsed.add(noted.records);
    expect_same_columns(with_notes.finish(), parsed.finish());
    EXPECT_EQ(with_notes.values_parsed(), parsed.values_parsed());
}

struct NotesCase {
    std::string name;
    std::vector<std::string> lines;
    // A lower bound, so a case can assert that notes were actually used without fixing how many
    // lines the writer declines.
    std::size_t noted;  // lines at least that carry a note
};

class NotedColumns : public ::testing::TestWithParam<NotesCase> {};

TEST_P(NotedColumns, AreTheColumnsOfTheParsedPayloads) {
    expect_notes_change_nothing(GetParam().lines, ColumnRules{}, GetParam().noted);
    expect_notes_change_nothing(GetParam().lines, ColumnRules::recording(), GetParam().noted);
}

// In KeysChangeOrder the fourth line returns to the first line's order, so interning it again must
// give back the existing id. In MoreMembersThanANoteHolds the 17-member line and the 16-member
// line need only one note between them.
INSTANTIATE_TEST_SUITE_P(
    Table, NotedColumns,
    ::testing::Values(
        NotesCase{"Flat", {R"({"t":21.53,"h":40.1,"s":12345,"ok":true})", R"({"t":-0.5,"h":1e5,"s":-0,"ok":false})"}, 2},
        // A number, then a string: the column turns text and takes the noted numbers' texts.
        NotesCase{"NumberThenString", {R"({"v":1.50,"w":2})", R"({"v":"x","w":3})", R"({"v":7,"w":4})"}, 2},
        NotesCase{"MissingFields", {R"({"a":1,"b":2})", R"({"a":3})", R"({"b":4,"c":5})"}, 3},
        // Past 64 bits and past the double range the writer declines: those lines are parsed.
        NotesCase{"BigAndOutOfRange", {R"({"big":9007199254740993,"e":1e308,"m":-1.7976931348623157e308})",
                                       R"({"big":123456789012345678901234567890,"e":1e-400})"}, 1},
        NotesCase{"ReservedAndEmptyNamesAreParsed", {R"({"timestamp":9,"a":1})", R"({"":1})", R"({"payload":2})"}, 0},
        NotesCase{"NullAndNestedAreParsed", {R"({"n":null})", R"({"n":{"x":1}})", R"({"n":2})"}, 1},
        NotesCase{"RepeatedKeyKeepsTheLast", {R"({"d":1,"d":2,"e":3})"}, 1},
        NotesCase{"MoreMembersThanANoteHolds",
                  {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17})",
                   R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16})"}, 1},
        NotesCase{"KeysChangeOrder", {R"({"b":1,"a":2})", R"({"a":3,"b":4})", R"({"c":1,"a":2})", R"({"b":5,"a":6})"}, 4}),
    [](const ::testing::TestParamInfo<NotesCase>& info) { return info.param.name; });

// The fixed seed makes the 3000 lines the same on every run. Keys come from k0 to k4, so repeated
// keys occur. The values include ones the writer may decline (a 20-digit integer, 1e400, null, a
// string), and at least 300 lines must still be noted.
TEST(NotedColumns, RandomFlatLinesAgreeWithTheParser) {
    std::mt19937 random(12345);
    const std::vector<std::string> values{"0", "-0", "1", "-17", "3.25", "1e5", "-2.5E-3", "true", "false", "null",
                                          "\"s\"", "12345678901234567890", "0.1", "1e400", "99.999"};
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "{";
        // Zero to five members, so some lines are "{}".
        const int members = static_cast<int>(random() % 6);
        for (int m = 0; m < members; ++m) {
            if (m > 0) line += ",";
            line += "\"k" + std::to_string(random() % 5) + "\":" + values[random() % values.size()];
        }
        lines.push_back(line + "}");
    }
    expect_notes_change_nothing(lines, ColumnRules{}, 300);
    expect_notes_change_nothing(lines, ColumnRules::recording(), 300);
}

// A device that sends a new key on every line: the names still stop at the cap, and the shape
// table stops taking new key lists at its own bound, after which lines are parsed as before.
TEST(NotedColumns, NewKeyOnEveryLineKeepsBothCaps) {
    // Each line has a new key order, so each one needs a new shape.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < ShapeTable::kMaxShapes + 500; ++i) {
        lines.push_back("{\"k" + std::to_string(i) + "\":1,\"s\":2}");
    }
    NotedRecords noted(lines);
    // Interning fails once the table is full, leaving those lines with shape 0, so exactly
    // kMaxShapes lines are noted and ids run no higher than kMaxShapes.
    EXPECT_EQ(noted.noted(), ShapeTable::kMaxShapes);
    EXPECT_EQ(noted.shapes.find(ShapeTable::kMaxShapes + 1), nullptr);
    ColumnBuilder builder;
    builder.add(noted.records, noted.notes, noted.shapes);
    const auto sources = builder.finish();
    EXPECT_EQ(sources[0]->columns.size(), ColumnBuilder::kMaxColumns);
    EXPECT_EQ(sources[0]->fields_dropped, lines.size() - (ColumnBuilder::kMaxColumns - 2));
    EXPECT_EQ(find(*sources[0], "s")->numbers.back(), 2.0);
}

// Notes that do not describe their record (an unknown shape, a span past the payload, a count
// that is not the shape's) are not trusted: the payload is parsed.
TEST(NotedColumns, NoteThatDoesNotFitIsIgnored) {
    // Three valid notes are each spoiled a different way: an id the table does not hold, a text
    // span at offset 500 past a payload of a few bytes, and a count of 1 against a two-name shape.
    // Every value must still come out right.
    NotedRecords noted({R"({"a":1,"b":2})", R"({"a":3,"b":4})", R"({"a":5,"b":6})"});
    ASSERT_EQ(noted.noted(), 3U);
    noted.notes[0].shape = 77;
    noted.notes[1].text[1].offset = 500;
    noted.notes[2].count = 1;
    ColumnBuilder builder;
    builder.add(noted.records, noted.notes, noted.shapes);
    const auto sources = builder.finish();
    EXPECT_EQ(find(*sources[0], "a")->numbers, (std::vector<double>{1.0, 3.0, 5.0}));
    EXPECT_EQ(find(*sources[0], "b")->numbers, (std::vector<double>{2.0, 4.0, 6.0}));
}

// The ring keeps a note beside each slot and hands it out with the run; a producer thread pushes
// noted records through the sink while this thread builds from runs and notes (ThreadSanitizer in
// the sanitizer build), and every record arrives once, in order.
TEST(NotedColumnsConcurrency, BuildsFromNotesWhileAProducerPushes) {
    // keep_notes turns on a note slot beside each ring slot. The sink gets the shape table but no
    // ReadySignal, so the consumer polls with yield instead of waiting.
    SensorBuffer ring;
    ring.keep_notes();
    ShapeTable shapes;
    DriverSink sink(ring, nullptr, &shapes);
    constexpr int kRecords = 200000;
    std::thread producer([&] {
        FlatJsonWriter writer;
        std::uint32_t shape = 0;
        for (int i = 0; i < kRecords;) {
            std::string payload;
            PayloadNote note;
            // Every 7th record has no note: plain pushes clear the slot's note.
            const bool plain = i % 7 == 0;
            // The key order points into the line: it lives until the shape is interned.
            const std::string line = "{\"i\":" + std::to_string(i) + ",\"j\":true}";
            writer.write(line, payload, &note);
            if (shape == 0) shape = sink.shapes()->intern(writer.key_order());
            note.shape = shape;
            // The record is retried with the same i until the ring accepts it, so whether the push
            // is plain depends only on i, and the count of plain pushes stays exact.
            if (sink.push(record(payload), plain ? nullptr : &note)) ++i;
        }
    });
    double expected = 0.0;
    std::size_t seen = 0, noted = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < kRecords && std::chrono::steady_clock::now() < deadline) {
        ColumnBuilder builder;
        ring.drain_runs([&](std::span<const SensorMessage> run) {
            // notes_of gives the notes stored beside exactly this run's slots, one per record.
            const auto notes = ring.notes_of(run);
            ASSERT_EQ(notes.size(), run.size());
            for (const auto& note : notes) noted += note.shape != 0 ? 1 : 0;
            builder.add(run, notes, shapes);
        });
        for (const auto& s : builder.finish()) {
            const Column* j = find(*s, "j");
            ASSERT_NE(j, nullptr);
            for (double v : find(*s, "i")->numbers) {
                ASSERT_EQ(v, expected);
                expected += 1.0;
                ++seen;
            }
            // "j" is true on every line, so every row reads 1.0, whether it came through a note or
            // a parse.
            for (double v : j->numbers) ASSERT_EQ(v, 1.0);
        }
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(seen, static_cast<std::size_t>(kRecords));
    // i % 7 == 0 holds for i = 0, 7, … up to 199997, which is ceil(200000 / 7) = (200000 + 6) / 7
    // = 28572 plain records, leaving 171428 noted.
    EXPECT_EQ(noted, static_cast<std::size_t>(kRecords - (kRecords + 6) / 7));
}

// get_columns() keeps one builder and its scratch from batch to batch: each batch still comes out
// as a fresh builder makes it, whatever the batches before held (other sources, other columns,
// text columns, bytes, a batch past the kept-memory bound).
TEST(ColumnBuilder, ReusedBuilderGivesEveryBatchAsAFreshOne) {
    // Batches differ in sources, keys and kinds, and include an empty batch and a 400-digit
    // number. A large batch follows: 16000 lines, each with a 300-character string.
    std::vector<std::vector<std::string>> batches{
        {R"({"a":1,"b":"x"})", R"({"a":2})", "not json"},
        {R"({"c":true})", R"({"a":[1,2]})"},
        {},
        {std::string(400, '7')},
        {R"({"b":3.5,"a":4})", R"({"b":"y"})"}};
    std::vector<std::string> big;
    for (int i = 0; i < 16000; ++i) big.push_back(R"({"k":")" + std::string(300, 'z') + R"("})");
    batches.push_back(big);
    batches.push_back({R"({"a":1,"b":2})"});
    for (const ColumnRules& rules : {ColumnRules{}, ColumnRules::recording()}) {
        ColumnBuilder reused(rules);
        for (const auto& lines : batches) {
            NotedRecords noted(lines);
            // Every even record is moved to source "other", so each batch has two interleaved
            // sources.
            for (std::size_t i = 0; i < noted.records.size(); i += 2) {
                noted.records[i].set_source_id("other");  // two sources, interleaved
            }
            ColumnBuilder fresh(rules);
            fresh.add(noted.records, noted.notes, noted.shapes);
            reused.add(noted.records, noted.notes, noted.shapes);
            // The reused builder is compared with a fresh one after every batch, so anything one
            // batch leaves behind in the reused builder shows up in the next comparison.
            expect_same_columns(reused.finish(), fresh.finish());
        }
    }
}

// Without keep_notes the ring stores no note, even when push is given one, and notes_of returns an
// empty list.
TEST(SensorBufferNotes, RingWithoutNotesHandsOutNone) {
    SensorBuffer ring;
    PayloadNote note;
    note.shape = 1;
    note.count = 0;
    ring.push(record("{}"), &note);
    ring.drain_runs([&](std::span<const SensorMessage> run) {
        EXPECT_TRUE(ring.notes_of(run).empty());
    });
}

// intern gives the same id for the same list of names and a different id when the order or the
// name boundaries differ. 0 is never handed out, and find returns nullptr for 0 and for any id not
// issued.
TEST(ShapeTable, InternsOnceAndFindsWithoutALock) {
    ShapeTable shapes;
    const std::uint32_t ab = shapes.intern({"a", "b"});
    EXPECT_NE(ab, 0U);
    EXPECT_EQ(shapes.intern({"a", "b"}), ab);
    EXPECT_NE(shapes.intern({"b", "a"}), ab);
    EXPECT_NE(shapes.intern({"ab"}), ab);  // the names' boundaries count
    ASSERT_NE(shapes.find(ab), nullptr);
    EXPECT_EQ(shapes.find(ab)->names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(shapes.find(0), nullptr);
    EXPECT_EQ(shapes.find(999), nullptr);
    EXPECT_EQ(shapes.find(0xFFFFFFFFU), nullptr);
}

// Each name is kMaxNameBytes / 4 + 1 bytes. Three of them take about three quarters of the bound,
// and a fourth would pass it even before separators are counted. All eight attempts are made, so
// every attempt after the table fills must also be refused.
TEST(ShapeTable, StopsAtItsByteBound) {
    ShapeTable shapes;
    const std::string long_name(ShapeTable::kMaxNameBytes / 4, 'x');
    std::size_t taken = 0;
    for (char c = 'a'; c <= 'h'; ++c) {
        const std::string name = long_name + c;
        taken += shapes.intern({name}) != 0 ? 1 : 0;
    }
    EXPECT_EQ(taken, 3U);  // the fourth would pass the bound by its separators
}

}  // namespace
}  // namespace velto
