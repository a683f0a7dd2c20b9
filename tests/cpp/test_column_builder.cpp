// The column builder against hand-checked expectations (the values json.loads gives each payload,
// as float where numeric), the name cap, hostile payloads, and builds racing a producer thread
// (run under ThreadSanitizer by the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "drivers/driver_sink.hpp"
#include "drivers/ready_signal.hpp"
#include "json/column_builder.hpp"

namespace velto {
namespace {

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

std::vector<std::shared_ptr<SourceColumns>> build(const std::vector<std::string>& payloads,
                                                  std::string_view protocol = "serial") {
    std::vector<SensorMessage> records;
    for (const auto& p : payloads) records.push_back(record(p, "s", protocol));
    ColumnBuilder builder;
    builder.add(records);
    return builder.finish();
}

const Column* find(const SourceColumns& s, std::string_view name) {
    for (const auto& c : s.columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::optional<std::string> text_at(const Column& c, std::size_t row) {
    if (!c.present(row)) return std::nullopt;
    return c.data.substr(static_cast<std::size_t>(c.offsets[row]),
                         static_cast<std::size_t>(c.offsets[row + 1] - c.offsets[row]));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One payload per row of the table; the expected numeric columns (NaN = absent) follow json.loads.
struct NumberCase {
    std::vector<std::string> payloads;
    std::string column;
    std::vector<double> expected;
};

class NumberColumns : public ::testing::TestWithParam<NumberCase> {};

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
    EXPECT_EQ(array->numbers[5], 1.0);
}

TEST(ColumnBuilder, TimestampComesFirstAndNamesKeepFirstAppearance) {
    const auto sources = build({R"({"b":1,"a":2})", R"({"c":3,"a":4})"});
    std::vector<std::string> names;
    for (const auto& c : sources[0]->columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "b", "a", "c"}));
    EXPECT_EQ(sources[0]->rows, 2U);
    EXPECT_EQ(sources[0]->columns[0].numbers, (std::vector<double>{1.0, 1.0}));
}

// Payloads json.loads refuses, and SPI/I2C bytes whatever they look like, are bytes.
class BytesPayloads : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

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

TEST(ColumnBuilder, CutPayloadIsBytesAndLeavesNoColumnsBehind) {
    std::string big = R"({"first":1,"long":")" + std::string(600, 'x') + "\"}";
    const auto sources = build({big});
    const Column* c = find(*sources[0], "payload");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(text_at(*c, 0)->size(), SensorMessage::kPayloadCapacity);
    EXPECT_EQ(find(*sources[0], "first"), nullptr);
}

TEST(ColumnBuilder, NewKeyOnEveryLineStopsAtTheCapAndCounts) {
    std::vector<std::string> payloads;
    for (int i = 0; i < 5000; ++i) payloads.push_back("{\"k" + std::to_string(i) + "\":1,\"s\":2}");
    const auto sources = build(payloads);
    EXPECT_EQ(sources[0]->columns.size(), ColumnBuilder::kMaxColumns);
    // "s" took the second name; the keys k1022 onwards found no room.
    EXPECT_EQ(sources[0]->fields_dropped, 5000U - (ColumnBuilder::kMaxColumns - 2));
    EXPECT_EQ(find(*sources[0], "s")->numbers[4999], 2.0);
}

TEST(ColumnBuilder, SourcesInOrderOfFirstAppearance) {
    std::vector<SensorMessage> records{record(R"({"a":1})", "b"), record(R"({"a":2})", "a"),
                                       record(R"({"a":3})", "b")};
    ColumnBuilder builder;
    builder.add(records);
    const auto sources = builder.finish();
    ASSERT_EQ(sources.size(), 2U);
    EXPECT_EQ(sources[0]->source_id, "b");
    EXPECT_EQ(find(*sources[0], "a")->numbers, (std::vector<double>{1.0, 3.0}));
    EXPECT_TRUE(builder.finish().empty());
}

TEST(ReadySignal, ArmedSinkNotifiesOnceWhenRecordsArrive) {
    SensorBuffer ring;
    ReadySignal ready;
    DriverSink sink(ring, &ready);
    sink.arm(1);
    EXPECT_FALSE(ready.wait(0));
    sink.push(record("{}"));
    EXPECT_TRUE(ready.wait(0));
    sink.arm(3);  // one queued, three wanted
    EXPECT_FALSE(ready.wait(0));
    sink.push(record("{}"));
    EXPECT_FALSE(ready.wait(0));
    sink.push(record("{}"));
    EXPECT_TRUE(ready.wait(0));
    ring.drain();
    sink.arm(1);
    EXPECT_FALSE(ready.wait(0));
}

// A producer thread streams through the sink while this thread drains into builders and arms
// the signal; every record arrives once, in order, with its value.
TEST(ColumnBuilderConcurrency, BuildsWhileAProducerPushes) {
    SensorBuffer ring;
    ReadySignal ready;
    DriverSink sink(ring, &ready);
    constexpr int kRecords = 200000;
    std::thread producer([&] {
        for (int i = 0; i < kRecords;) {
            if (sink.push(record("{\"i\":" + std::to_string(i) + "}"))) ++i;
        }
    });
    double expected = 0.0;
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < kRecords && std::chrono::steady_clock::now() < deadline) {
        ColumnBuilder builder;
        ring.drain_runs([&](std::span<const SensorMessage> run) { builder.add(run); });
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
    EXPECT_EQ(text_at(t.columns[1], 0), "");
    EXPECT_TRUE(ColumnBuilder::split({}).empty());
}

}  // namespace
}  // namespace velto
