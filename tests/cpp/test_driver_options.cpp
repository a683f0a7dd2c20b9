// The typed option readers: "reconnect" and "reconnect_max_ms", read alike for serial, SPI and I2C
// sources, and the serial "read_latency_ms", with their defaults, their bounds, and the JSON
// library's type errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/driver_options.hpp"

namespace velto {
namespace {

using json = nlohmann::json;

// Each protocol's reader, reduced to its reconnect part.
const std::function<ReconnectOptions(const json&)> kReaders[] = {
    [](const json& o) { return read_serial_options(o).reconnect; },
    [](const json& o) { return read_spi_options(o).reconnect; },
    [](const json& o) { return read_i2c_options(o).reconnect; },
};

TEST(ReconnectOptions, OffWithATwoSecondCapByDefault) {
    for (const auto& read : kReaders) {
        const auto options = read(json::object());
        EXPECT_FALSE(options.reconnect);
        EXPECT_EQ(options.max_wait, std::chrono::milliseconds(2000));
    }
}

struct WaitCase {
    const char* name;
    json value;
    std::int64_t expected_ms;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ReconnectWait : public testing::TestWithParam<WaitCase> {};

TEST_P(ReconnectWait, IsHeldBetweenFiftyMillisecondsAndAnHour) {
    for (const auto& read : kReaders) {
        const auto options = read(json{{"reconnect", true}, {"reconnect_max_ms", GetParam().value}});
        EXPECT_TRUE(options.reconnect);
        EXPECT_EQ(options.max_wait.count(), GetParam().expected_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReconnectWait,
    testing::Values(WaitCase{"Taken", 500, 500}, WaitCase{"Floor", 50, 50},
                    WaitCase{"BelowFloor", 10, 50}, WaitCase{"Zero", 0, 50},
                    WaitCase{"Negative", -1, 50}, WaitCase{"Float", 750.9, 750},
                    WaitCase{"HugeInteger", json(18446744073709551615ULL), 3600000},
                    WaitCase{"AnHour", 3600000, 3600000}),
    [](const auto& info) { return std::string(info.param.name); });

class SerialReadLatency : public testing::TestWithParam<WaitCase> {};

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

TEST(SerialReadLatency, TwoMillisecondsByDefault) {
    EXPECT_EQ(read_serial_options(json::object()).read_latency, std::chrono::milliseconds(2));
}

TEST(SerialReadLatency, TextIsATypeError) {
    EXPECT_THROW(read_serial_options(json{{"read_latency_ms", "2ms"}}), json::type_error);
}

struct TypeCase {
    const char* name;
    json options;
    const char* what;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class ReconnectTypeError : public testing::TestWithParam<TypeCase> {};

TEST_P(ReconnectTypeError, FailsWithTheLibrarysTypeError) {
    for (const auto& read : kReaders) {
        try {
            read(GetParam().options);
            FAIL() << "read " << GetParam().options;
        } catch (const json::type_error& e) {
            EXPECT_EQ(std::string(e.what()), GetParam().what);
        }
    }
}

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

}  // namespace
}  // namespace velto
