// The typed option readers: "reconnect" and "reconnect_max_ms", read alike for serial, SPI and I2C
// sources, the serial "read_latency_ms", and the numeric options of the polled devices (SPI, I2C)
// in one table: their defaults, their widths, their ranges, and the JSON library's type errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sensor_buffer.hpp"
#include "drivers/driver_options.hpp"
#include "drivers/driver_sink.hpp"
#include "drivers/i2c_driver.hpp"
#include "drivers/spi_driver.hpp"

namespace velto {
namespace {

using json = nlohmann::json;

// Each protocol's reader, reduced to its reconnect part.
const std::function<ReconnectOptions(const json&)> kReaders[] = {
    [](const json& o) { return read_serial_options(o).reconnect; },
    [](const json& o) { return read_spi_options(o).reconnect; },
    [](const json& o) { return read_i2c_options(o).reconnect; },
};

// Runs each of the three readers on an empty object, so serial, SPI and I2C must all fall back to
// the same defaults: reconnect off and a wait capped at 2000 ms.
TEST(ReconnectOptions, OffWithATwoSecondCapByDefault) {
    for (const auto& read : kReaders) {
        const auto options = read(json::object());
        EXPECT_FALSE(options.reconnect);
        EXPECT_EQ(options.max_wait, std::chrono::milliseconds(2000));
    }
}

// One row of a numeric table, the JSON value fed in and the whole milliseconds expected back; the
// reconnect-wait table and the serial-latency table both use it.
struct WaitCase {
    const char* name;
    json value;
    std::int64_t expected_ms;
};
// GoogleTest finds this PrintTo by argument lookup and prints a failing row by its name instead of
// dumping the struct's bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ReconnectWait : public testing::TestWithParam<WaitCase> {};

// Every row goes through all three readers, so the clamp on reconnect_max_ms must be the same for
// each protocol. Worked: 10, 0 and -1 rise to the 50 ms floor, 750.9 is cut toward zero to 750
// rather than rounded to 751, and the unsigned integer 18446744073709551615 falls to the 3600000
// ms ceiling instead of wrapping to a small or negative wait.
TEST_P(ReconnectWait, IsHeldBetweenFiftyMillisecondsAndAnHour) {
    for (const auto& read : kReaders) {
        // Reconnect is switched on in the same object, so each run also checks that the flag is
        // read next to the wait.
        const auto options = read(json{{"reconnect", true}, {"reconnect_max_ms", GetParam().value}});
        EXPECT_TRUE(options.reconnect);
        // count() gives the raw milliseconds, which are compared with the row's 64-bit number.
        EXPECT_EQ(options.max_wait.count(), GetParam().expected_ms);
    }
}

// The lambda names each instance after its row, for example
// Table/ReconnectWait.IsHeldBetweenFiftyMillisecondsAndAnHour/Floor; the names must stay letters
// and digits for GoogleTest to accept them.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconnectWait,
    testing::Values(WaitCase{"Taken", 500, 500}, WaitCase{"Floor", 50, 50},
                    WaitCase{"BelowFloor", 10, 50}, WaitCase{"Zero", 0, 50},
                    WaitCase{"Negative", -1, 50}, WaitCase{"Float", 750.9, 750},
                    WaitCase{"HugeInteger", json(18446744073709551615ULL), 3600000},
                    WaitCase{"AnHour", 3600000, 3600000}),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses WaitCase for the serial read latency, which has its own range.
class SerialReadLatency : public testing::TestWithParam<WaitCase> {};

// The range here is 0..100 ms: -3 rises to 0, 250 falls to 100, 1.9 is cut to 1, and the largest
// unsigned 64-bit integer is held at 100 rather than wrapping.
TEST_P(SerialReadLatency, IsHeldBetweenZeroAndAHundredMilliseconds) {
    EXPECT_EQ(read_serial_options(json{{"read_latency_ms", GetParam().value}}).read_latency.count(),
              GetParam().expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialReadLatency,
    testing::Values(WaitCase{"Taken", 5, 5}, WaitCase{"Off", 0, 0}, WaitCase{"Negative", -3, 0},
                    WaitCase{"Ceiling", 100, 100}, WaitCase{"AboveCeiling", 250, 100},
                    WaitCase{"Float", 1.9, 1},
                    WaitCase{"HugeInteger", json(18446744073709551615ULL), 100}),
    [](const auto& info) { return std::string(info.param.name); });

// With no "read_latency_ms" key the serial reader gives 2 ms.
TEST(SerialReadLatency, TwoMillisecondsByDefault) {
    EXPECT_EQ(read_serial_options(json::object()).read_latency, std::chrono::milliseconds(2));
}

// Text is never scanned for a number: "2ms" raises the library's type_error instead of being read
// as 2.
TEST(SerialReadLatency, TextIsATypeError) {
    EXPECT_THROW(read_serial_options(json{{"read_latency_ms", "2ms"}}), json::type_error);
}

// A bad option object and the exact what() text it must raise, so both the library's own wording
// and the readers' range message are pinned down.
struct TypeCase {
    const char* name;
    json options;
    const char* what;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class ReconnectTypeError : public testing::TestWithParam<TypeCase> {};

// Each reader must throw for the row. FAIL() returns from the test body, so once one reader
// accepts the input the readers after it are not tried.
TEST_P(ReconnectTypeError, FailsWithTheLibrarysTypeError) {
    for (const auto& read : kReaders) {
        try {
            read(GetParam().options);
            FAIL() << "read " << GetParam().options;
        } catch (const json::type_error& e) {
            // Wrapped in std::string so the check compares the text, not the pointers.
            EXPECT_EQ(std::string(e.what()), GetParam().what);
        }
    }
}

// "reconnect": 1 is refused as a number, even though the polled numeric options below take true
// and false as 1 and 0; the reconnect flag must be a real boolean.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconnectTypeError,
    testing::Values(
        TypeCase{"ReconnectNumber", {{"reconnect", 1}},
                 "[json.exception.type_error.302] type must be boolean, but is number"},
        TypeCase{"ReconnectText", {{"reconnect", "yes"}},
                 "[json.exception.type_error.302] type must be boolean, but is string"},
        TypeCase{"WaitText", {{"reconnect_max_ms", "2s"}},
                 "[json.exception.type_error.302] type must be number, but is string"},
        // Like every numeric option, a float beyond the 32-bit range is refused, not clamped.
        TypeCase{"WaitHugeFloat", {{"reconnect_max_ms", 1e300}},
                 "[json.exception.type_error.302] option \"reconnect_max_ms\": 1e+300 is outside "
                 "the signed 32-bit range"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Polled devices: SPI and I2C -------------------------------------------------------------

// A driver of `protocol` ("spi" or "i2c") built from `options`, as the runtime builds it.
std::unique_ptr<PolledDriver> polled_driver(const std::string& protocol, json options,
                                            DriverSink& sink) {
    // The id is made from the protocol, for example "spi-test"; the options were taken by value
    // and are moved in.
    SourceConfig config;
    config.id = protocol + "-test";
    config.protocol = protocol;
    config.options = std::move(options);
    // Any protocol other than "spi" builds an I2C driver; the tables only pass "spi" and "i2c".
    if (protocol == "spi") return std::make_unique<SPIDriver>(config, sink);
    return std::make_unique<I2CDriver>(config, sink);
}

// Maps a field name to the driver's getter and widens the result to 64 bits, so one column can
// hold unsigned 32-bit values like 4294967295 and signed ones like -3. poll_interval_us is asked
// of the base class; the other fields need the concrete type that dynamic_cast finds.
std::int64_t field_of(const PolledDriver& driver, const std::string& field) {
    if (field == "poll_interval_us") return driver.poll_interval_us();
    if (const auto* spi = dynamic_cast<const SPIDriver*>(&driver)) {
        if (field == "mode") return spi->mode();
        if (field == "speed_hz") return spi->speed_hz();
        if (field == "bits_per_word") return spi->bits_per_word();
        if (field == "transfer_length") return spi->transfer_length();
    } else if (const auto* i2c = dynamic_cast<const I2CDriver*>(&driver)) {
        if (field == "device_address") return i2c->device_address();
        if (field == "register_address") return i2c->register_address();
        if (field == "read_length") return i2c->read_length();
    }
    // A name that is unknown, or that belongs to the other protocol, records a non-fatal failure
    // and returns -1, which then also fails the caller's comparison.
    ADD_FAILURE() << "no field " << field;
    return -1;
}

// The member of the stats report that shows a numeric setting of each protocol.
const char* reported_setting(const std::string& protocol) {
    // speed_hz for "spi" and device_address for everything else.
    return protocol == "spi" ? "speed_hz" : "device_address";
}

// The options are kept as JSON text and parsed in the test, so literals like 2.99, 2147483647.9 or
// 4294967297 reach the reader exactly as written.
struct PolledNumericCase {
    const char* protocol;
    const char* options;
    const char* field;
    std::int64_t expected;
};
// Rows have no name generator, so this print is what identifies a failing row: its protocol and
// options.
void PrintTo(const PolledNumericCase& c, std::ostream* os) {
    *os << c.protocol << " " << c.options;
}

class PolledNumericOption : public ::testing::TestWithParam<PolledNumericCase> {};

// A float is cut toward zero, then the value wraps into the field's width. Worked: mode 259 is
// 256+3 and is kept as 3 in 8 bits; speed_hz -1 wraps to 4294967295 in 32 bits; -2.9 is cut to -2
// and becomes 4294967294. The stats report must then show the same number the getter gives.
TEST_P(PolledNumericOption, IsCutAndKeptInTheFieldWidth) {
    const PolledNumericCase& c = GetParam();
    SensorBuffer ring;
    DriverSink sink(ring);
    // The driver is declared after the sink and the ring, so it is destroyed before either of
    // them.
    const auto driver = polled_driver(c.protocol, json::parse(c.options), sink);
    EXPECT_EQ(field_of(*driver, c.field), c.expected);
    const char* setting = reported_setting(c.protocol);
    // The report member is read as unsigned 64-bit and compared with the getter's value, cast the
    // same way.
    EXPECT_EQ(driver->stats()[setting].get<std::uint64_t>(),
              static_cast<std::uint64_t>(field_of(*driver, setting)));
}

// More worked rows: device_address 300 is 256+44, kept as 44; register_address 256.5 is cut to 256
// and wraps to 0; booleans read as 0 or 1. transfer_length keeps -3 and 4294967300 whole, while
// read_length 4294967297 wraps to 1, so the two lengths are stored at different widths.
INSTANTIATE_TEST_SUITE_P(
    Table, PolledNumericOption,
    ::testing::Values(
        PolledNumericCase{"spi", R"({"mode": 259})", "mode", 3},
        PolledNumericCase{"spi", R"({"mode": -1})", "mode", 255},
        PolledNumericCase{"spi", R"({"mode": true})", "mode", 1},
        PolledNumericCase{"spi", R"({"mode": 2.99})", "mode", 2},
        PolledNumericCase{"spi", R"({"speed_hz": -1})", "speed_hz", 4294967295},
        PolledNumericCase{"spi", R"({"speed_hz": 2.9})", "speed_hz", 2},
        PolledNumericCase{"spi", R"({"speed_hz": -2.9})", "speed_hz", 4294967294},
        PolledNumericCase{"spi", R"({"speed_hz": 4294967297})", "speed_hz", 1},
        PolledNumericCase{"spi", R"({"speed_hz": 2147483647.9})", "speed_hz", 2147483647},
        PolledNumericCase{"spi", R"({"speed_hz": -2147483648.9})", "speed_hz", 2147483648},
        PolledNumericCase{"spi", R"({"bits_per_word": 264})", "bits_per_word", 8},
        PolledNumericCase{"spi", R"({"bits_per_word": false})", "bits_per_word", 0},
        PolledNumericCase{"spi", R"({"poll_interval_us": -1})", "poll_interval_us", 4294967295},
        PolledNumericCase{"spi", R"({"transfer_length": 600.9})", "transfer_length", 600},
        PolledNumericCase{"spi", R"({"transfer_length": -3})", "transfer_length", -3},
        PolledNumericCase{"spi", R"({"transfer_length": 4294967300})", "transfer_length",
                                  4294967300},
        PolledNumericCase{"i2c", R"({"device_address": 300})", "device_address", 44},
        PolledNumericCase{"i2c", R"({"device_address": 118.7})", "device_address", 118},
        PolledNumericCase{"i2c", R"({"device_address": 200})", "device_address", 200},
        PolledNumericCase{"i2c", R"({"device_address": true})", "device_address", 1},
        PolledNumericCase{"i2c", R"({"register_address": -1})", "register_address", 255},
        PolledNumericCase{"i2c", R"({"register_address": 256.5})", "register_address", 0},
        // Stored as given, sign included; the worker refuses it later.
        PolledNumericCase{"i2c", R"({"read_length": -5})", "read_length", -5},
        PolledNumericCase{"i2c", R"({"read_length": 0})", "read_length", 0},
        PolledNumericCase{"i2c", R"({"read_length": 4294967297})", "read_length", 1},
        PolledNumericCase{"i2c", R"({"read_length": false})", "read_length", 0},
        PolledNumericCase{"i2c", R"({"poll_interval_us": -1})", "poll_interval_us", 4294967295},
        PolledNumericCase{"i2c", R"({"poll_interval_us": 2.5})", "poll_interval_us", 2}));

// id is the exception's number: 306 when the options root is not an object and value() refuses it,
// 302 when a key holds the wrong type.
struct PolledTypeErrorCase {
    const char* protocol;
    const char* options;
    int id;
    const char* what;
};
void PrintTo(const PolledTypeErrorCase& c, std::ostream* os) {
    *os << c.protocol << " " << c.options;
}

class PolledTypeError : public ::testing::TestWithParam<PolledTypeErrorCase> {};

// Construction itself must throw. As above, FAIL() ends the test, and the unused driver would be
// destroyed at once.
TEST_P(PolledTypeError, FailsConstructionWithTheLibraryError) {
    const PolledTypeErrorCase& c = GetParam();
    SensorBuffer ring;
    DriverSink sink(ring);
    try {
        polled_driver(c.protocol, json::parse(c.options), sink);
        FAIL() << "constructed with " << c.options;
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, c.id);
        // EXPECT_STREQ compares the contents of the two C strings.
        EXPECT_STREQ(e.what(), c.what);
    }
}

// Arrays, null, strings and booleans as the root fail with 306. Wrong-typed keys fail with 302,
// including non-string values for "bus" and "sensor_type". Floats beyond the signed 32-bit range
// fail with a message that names the option: 2147483648.0 is one past the largest int32, and
// -2147483649.0 is one below the smallest, while -2147483648.9 in the table above is accepted and
// cut.
INSTANTIATE_TEST_SUITE_P(
    Table, PolledTypeError,
    ::testing::Values(
        PolledTypeErrorCase{"spi", "[1, 2]", 306,
            "[json.exception.type_error.306] cannot use value() with array"},
        PolledTypeErrorCase{"spi", "null",
            306, "[json.exception.type_error.306] cannot use value() with null"},
        PolledTypeErrorCase{"spi", "\"x\"", 306,
            "[json.exception.type_error.306] cannot use value() with string"},
        PolledTypeErrorCase{"spi", R"({"speed_hz": "fast"})", 302,
            "[json.exception.type_error.302] type must be number, but is string"},
        PolledTypeErrorCase{"spi", R"({"mode": null})", 302,
            "[json.exception.type_error.302] type must be number, but is null"},
        PolledTypeErrorCase{"spi", R"({"bits_per_word": [8]})", 302,
            "[json.exception.type_error.302] type must be number, but is array"},
        PolledTypeErrorCase{"spi", R"({"transfer_length": "4"})", 302,
            "[json.exception.type_error.302] type must be number, but is string"},
        // Mended: a float outside the signed 32-bit range was undefined behaviour to convert.
        PolledTypeErrorCase{"spi", R"({"speed_hz": 1e10})", 302,
            "[json.exception.type_error.302] option \"speed_hz\": 10000000000.0 is "
            "outside the signed 32-bit range"},
        PolledTypeErrorCase{"spi", R"({"mode": -1e10})", 302,
            "[json.exception.type_error.302] option \"mode\": -10000000000.0 is "
            "outside the signed 32-bit range"},
        PolledTypeErrorCase{"spi", R"({"poll_interval_us": 2147483648.0})", 302,
            "[json.exception.type_error.302] option \"poll_interval_us\": 2147483648.0 "
            "is outside the signed 32-bit range"},
        PolledTypeErrorCase{"spi", R"({"transfer_length": 1e30})", 302,
            "[json.exception.type_error.302] option \"transfer_length\": 1e+30 is "
            "outside the signed 32-bit range"},
        PolledTypeErrorCase{"spi", R"({"bus": 7})", 302,
            "[json.exception.type_error.302] type must be string, but is number"},
        PolledTypeErrorCase{"spi", R"({"sensor_type": {}})", 302,
            "[json.exception.type_error.302] type must be string, but is object"},
        PolledTypeErrorCase{"i2c", "[]",
            306, "[json.exception.type_error.306] cannot use value() with array"},
        PolledTypeErrorCase{"i2c", "true", 306,
            "[json.exception.type_error.306] cannot use value() with boolean"},
        PolledTypeErrorCase{"i2c", R"({"device_address": "0x68"})", 302,
            "[json.exception.type_error.302] type must be number, but is string"},
        PolledTypeErrorCase{"i2c", R"({"register_address": {}})", 302,
            "[json.exception.type_error.302] type must be number, but is object"},
        PolledTypeErrorCase{"i2c", R"({"read_length": null})", 302,
            "[json.exception.type_error.302] type must be number, but is null"},
        // Mended: a float outside the signed 32-bit range was undefined behaviour to convert.
        PolledTypeErrorCase{"i2c", R"({"device_address": 1e10})", 302,
            "[json.exception.type_error.302] option \"device_address\": 10000000000.0 "
            "is outside the signed 32-bit range"},
        PolledTypeErrorCase{"i2c", R"({"register_address": -1e10})", 302,
            "[json.exception.type_error.302] option \"register_address\": "
            "-10000000000.0 is outside the signed 32-bit range"},
        PolledTypeErrorCase{"i2c", R"({"read_length": -2147483649.0})", 302,
            "[json.exception.type_error.302] option \"read_length\": -2147483649.0 is "
            "outside the signed 32-bit range"},
        PolledTypeErrorCase{"i2c", R"({"poll_interval_us": 1e300})", 302,
            "[json.exception.type_error.302] option \"poll_interval_us\": 1e+300 is "
            "outside the signed 32-bit range"},
        PolledTypeErrorCase{"i2c", R"({"bus": ["/dev/i2c-1"]})", 302,
            "[json.exception.type_error.302] type must be string, but is array"},
        PolledTypeErrorCase{"i2c", R"({"sensor_type": false})", 302,
            "[json.exception.type_error.302] type must be string, but is boolean"}));

// The length each poll moves must lie in 1..512: the reader keeps the value as given and says why
// the worker must refuse it, in the words the worker logs.
struct RangeCase {
    // Chooses which reader the test calls: "spi" goes to the SPI reader and anything else to the
    // I2C reader.
    const char* protocol;
    json options;
    const char* refusal;  // empty: in range
};
// Prints protocol and options, since the rows carry no name.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.protocol << " " << c.options; }

class PolledRange : public ::testing::TestWithParam<RangeCase> {};

// Calls the readers directly, with no driver, and compares their refusal text; an empty refusal
// means the length is accepted.
TEST_P(PolledRange, TheReaderSaysWhyTheWorkerRefuses) {
    const RangeCase& c = GetParam();
    const std::string refusal = std::string(c.protocol) == "spi"
                                    ? read_spi_options(c.options).refusal
                                    : read_i2c_options(c.options).refusal;
    EXPECT_EQ(refusal, c.refusal);
}

// Both bounds, 1 and 512, pass, and 0 and 513 are refused; an empty object passes on its default.
// Negative lengths are quoted with their sign, and transfer_length 4294967300 is refused in full
// because that field is not cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, PolledRange,
    ::testing::Values(
        RangeCase{"spi", json::object(), ""},
        RangeCase{"spi", {{"transfer_length", 1}}, ""},
        RangeCase{"spi", {{"transfer_length", 512}}, ""},
        RangeCase{"spi", {{"transfer_length", 0}}, "transfer_length 0 is outside 1..512"},
        RangeCase{"spi", {{"transfer_length", 513}}, "transfer_length 513 is outside 1..512"},
        RangeCase{"spi", {{"transfer_length", -3}}, "transfer_length -3 is outside 1..512"},
        RangeCase{"spi", {{"transfer_length", 4294967300}},
                  "transfer_length 4294967300 is outside 1..512"},
        RangeCase{"i2c", json::object(), ""},
        RangeCase{"i2c", {{"read_length", 1}}, ""},
        RangeCase{"i2c", {{"read_length", 512}}, ""},
        RangeCase{"i2c", {{"read_length", 0}}, "read_length 0 is outside 1..512"},
        RangeCase{"i2c", {{"read_length", 513}}, "read_length 513 is outside 1..512"},
        RangeCase{"i2c", {{"read_length", -5}}, "read_length -5 is outside 1..512"},
        // Kept in 32 bits: 4294967297 is read as 1, in range.
        RangeCase{"i2c", {{"read_length", 4294967297}}, ""}));

}  // namespace
}  // namespace velto
