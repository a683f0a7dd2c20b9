// The Windows serial port and driver against a COM port that Wine maps onto a pseudo-terminal,
// fed by tests/wine/pty_feeder.py. Wine's timing is not Windows': time bounds are loose.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/serial_port.hpp"
#include "runtime/velto_runtime.hpp"
#include "test_support_win.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::PtyFeeder;

// Each case pairs a port name as it would be configured with the device path expected for it; the
// strings are C++ literals, so "\\\\.\\COM3" is the path \\.\COM3.
struct PathCase {
    const char* port;
    const char* path;
};

class SerialPortDevicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SerialPortDevicePath, PutsThePortInTheDeviceNamespace) {
    EXPECT_EQ(SerialPort::device_path(GetParam().port), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialPortDevicePath,
                         ::testing::Values(PathCase{"COM3", "\\\\.\\COM3"},
                                           PathCase{"COM12", "\\\\.\\COM12"},
                                           PathCase{"\\\\.\\COM4", "\\\\.\\COM4"},
                                           PathCase{"", "\\\\.\\"}));

// Opens the test port with its settings applied, or fails the test.
void open_configured(SerialPort& port) {
    // read_settings comes before apply_settings, as in every test here, so apply_settings has the
    // port's current settings to build on; an ASSERT failure returns from this helper only, so
    // callers go on after it.
    ASSERT_TRUE(port.open(SerialPort::device_path(test::test_port()))) << port.failure_text();
    ASSERT_TRUE(port.read_settings()) << port.failure_text();
    ASSERT_TRUE(port.apply_settings(115200)) << port.failure_text();
}

// Reads until `want` bytes came or the reads stop giving data for two seconds.
std::string read_bytes(SerialPort& port, std::size_t want) {
    std::string got;
    std::vector<std::uint8_t> buffer(256);
    // The deadline is set once, so all the reads together stop two seconds after the call, however
    // much data came in between.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        const auto result = port.read(buffer, 50);
        if (result.status == SerialPort::ReadStatus::kData) {
            got.append(reinterpret_cast<const char*>(buffer.data()), result.count);
        } else if (result.status != SerialPort::ReadStatus::kTimeout) {
            break;
        }
    }
    return got;
}

TEST(SerialPortWin, ReadsEveryByteAsSent) {
    PtyFeeder feeder;
    SerialPort port;
    open_configured(port);
    // NUL, CR, high bytes and a line feed arrive unchanged: no translation on the way.
    const std::string sent("a\r\nb\0c\xff\x80\n", 9);
    feeder.write(sent);
    EXPECT_EQ(read_bytes(port, sent.size()), sent);
}

TEST(SerialPortWin, IdleReadTimesOutWithinLooseBounds) {
    PtyFeeder feeder;
    SerialPort port;
    open_configured(port);
    std::vector<std::uint8_t> buffer(16);
    // Three idle reads in a row: each one must time out on its own, not only the first after the
    // open.
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = port.read(buffer, 50);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.status, SerialPort::ReadStatus::kTimeout);
        // 50 ms asked for; Wine's timers are coarse, so only "it waited, and not for ever".
        EXPECT_GE(waited, 20ms);
        EXPECT_LE(waited, 1000ms);
    }
}

TEST(SerialPortWin, DataEndsTheWaitEarly) {
    PtyFeeder feeder;
    SerialPort port;
    open_configured(port);
    std::vector<std::uint8_t> buffer(64);
    feeder.write("xyz");
    const auto started = std::chrono::steady_clock::now();
    // The data is already queued, so the read should return well before the 2000 ms it allows;
    // 1500 ms leaves room for Wine's timing.
    const auto result = port.read(buffer, 2000);
    EXPECT_EQ(result.status, SerialPort::ReadStatus::kData);
    EXPECT_LE(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(SerialPortWin, HangUpIsReportedAsLost) {
    PtyFeeder feeder;
    SerialPort port;
    open_configured(port);
    feeder.write("partial");
    feeder.hang_up();
    std::vector<std::uint8_t> buffer(64);
    // Starting at kTimeout lets the loop run; the first reads may still return "partial" as data
    // before the hang-up is reported.
    SerialPort::ReadStatus last = SerialPort::ReadStatus::kTimeout;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (last != SerialPort::ReadStatus::kLost && std::chrono::steady_clock::now() < deadline) {
        last = port.read(buffer, 50).status;
    }
    EXPECT_EQ(last, SerialPort::ReadStatus::kLost);
    EXPECT_FALSE(port.failure_text().empty());
}

// Wine exports wine_get_version from its ntdll; Windows does not.
bool under_wine() {
    // GetModuleHandleA gives null when the module is not loaded, and GetProcAddress gives null
    // when the export is absent, so either null means not Wine.
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(SerialPortWin, SecondOpenOfAHeldPortIsRefused) {
    if (under_wine()) GTEST_SKIP() << "Wine does not refuse a second open of a serial device";
    PtyFeeder feeder;
    SerialPort first;
    open_configured(first);
    SerialPort second;
    EXPECT_FALSE(second.open(SerialPort::device_path(test::test_port())));
    // Failures are reported as errno-style codes on Windows too: EBUSY here, ENOENT for a missing
    // port, EINVAL for a bad rate.
    EXPECT_EQ(second.error(), EBUSY);
    EXPECT_FALSE(second.is_open());
}

TEST(SerialPortWin, MissingPortFailsTheOpen) {
    SerialPort port;
    EXPECT_FALSE(port.open(SerialPort::device_path("COM77")));
    EXPECT_EQ(port.error(), ENOENT);
    EXPECT_FALSE(port.is_open());
    EXPECT_FALSE(port.read_settings());
}

TEST(SerialPortWin, RateZeroOrNegativeIsRefused) {
    PtyFeeder feeder;
    SerialPort port;
    ASSERT_TRUE(port.open(SerialPort::device_path(test::test_port())));
    ASSERT_TRUE(port.read_settings());
    EXPECT_FALSE(port.apply_settings(0));
    EXPECT_EQ(port.error(), EINVAL);
    EXPECT_FALSE(port.apply_settings(-9600));
}

TEST(SerialPortWin, ClosedPortReadFails) {
    SerialPort port;
    std::vector<std::uint8_t> buffer(4);
    // A port never opened fails the read, and closing it twice must be harmless.
    EXPECT_EQ(port.read(buffer, 10).status, SerialPort::ReadStatus::kFailed);
    port.close();
    port.close();
}

// The whole road of a serial reading on Windows: COM port, driver, ring, runtime, region.
TEST(SerialDriverWin, LinesFromTheComPortBecomeMessages) {
    PtyFeeder feeder;
    // The process id keeps the region name apart from other test processes running at the same
    // time.
    const std::string region = "velto_test_lines_" + std::to_string(::GetCurrentProcessId());
    const nlohmann::json config = {
        {"shared_memory", region},
        {"sources",
         {{{"id", "com"}, {"protocol", "serial"}, {"options", {{"port", test::test_port()}}}}}}};
    test::LogCapture log;
    VeltoRuntime runtime(config.dump());
    runtime.start();
    // Lines are written only once the driver has logged that it opened the port.
    ASSERT_TRUE(test::wait_for([&] { return !log.messages("info").empty() &&
                                            log.messages("info").back().starts_with("Opened"); }))
        << "the port did not open";
    constexpr int kLines = 21;
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "{\"n\":" + std::to_string(i) + "}\r\n";
    feeder.write(text);
    std::vector<SensorMessage> got;
    ASSERT_TRUE(test::wait_for([&] {
        // Messages from each poll are appended, so got gathers every record seen across polls.
        for (const auto& message : runtime.get_messages()) got.push_back(message);
        return got.size() >= kLines;
    })) << got.size() << " of " << kLines << " lines arrived";
    // Exactly 21: a line ending must not produce an extra empty record.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        const auto bytes = got[static_cast<std::size_t>(i)].payload_bytes();
        // The payload is the line without its "\r\n".
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"n\":" + std::to_string(i) + "}");
        EXPECT_STREQ(got[static_cast<std::size_t>(i)].source_id, "com");
        EXPECT_STREQ(got[static_cast<std::size_t>(i)].protocol, "serial");
    }
    const auto stats = nlohmann::json::parse(runtime.get_stats());
    // bytes_read counts every byte taken from the port, line endings included, so it equals the
    // 200 bytes written.
    EXPECT_EQ(stats["drivers"][0]["bytes_read"], text.size()) << stats.dump();
    // The runtime is stopped before the log is checked, so errors logged during shutdown count
    // too.
    runtime.stop();
    EXPECT_TRUE(log.messages("error").empty());
}

}  // namespace
}  // namespace velto
