// Serial framing on Windows: the DCB made from each framing, the flags the pseudo-terminal behind
// the COM port shows afterwards (Wine keeps stop bits and flow control there; it forces 8 bits and
// no parity on a pseudo-terminal, so those are checked in the DCB made), writes read back on the
// device side, a port that takes nothing, the input flush, and "init" and "flush_on_open" through
// the driver. The COM port is Wine's, on a pseudo-terminal held by tests/wine/pty_feeder.py.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/serial_framing.hpp"
#include "drivers/serial_port.hpp"
#include "runtime/velto_runtime.hpp"
#include "test_support_win.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::PtyFeeder;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const auto kNeverStopped = [] { return false; };

void open_port(SerialPort& port, std::int32_t baudrate = 115200, const SerialFraming& framing = {}) {
    ASSERT_TRUE(port.open(SerialPort::device_path(test::test_port()))) << port.failure_text();
    ASSERT_TRUE(port.read_settings()) << port.failure_text();
    ASSERT_TRUE(port.apply_settings(baudrate, framing)) << port.failure_text();
}

SerialFraming framing_of(int bytesize, Parity parity, int stopbits, FlowControl flow) {
    SerialFraming framing;
    framing.bytesize = bytesize;
    framing.parity = parity;
    framing.stopbits = stopbits;
    framing.flow_control = flow;
    return framing;
}

// --- the DCB made from a framing ---

struct DcbCase {
    const char* name;
    SerialFraming framing;
    BYTE byte_size;
    BYTE parity;
    DWORD parity_check;
    BYTE stop_bits;
    // Flow control: -1 where the framing keeps what was read.
    int cts_flow;
    int rts_control;
    int out_x;
    int in_x;
};

class SerialPortDcb : public ::testing::TestWithParam<DcbCase> {};

TEST_P(SerialPortDcb, CarriesTheFramingAndKeepsOrSetsFlowControl) {
    const auto& c = GetParam();
    // As a port may be found: every kind of flow control on, DSR holding output, odd framing,
    // and a NUL-dropping, error-replacing, abort-on-error mode that would change the bytes.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.ByteSize = 7;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fOutxDsrFlow = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.fNull = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.fAbortOnError = TRUE;
    dcb.XonChar = 'a';
    dcb.XoffChar = 'b';
    SerialPort::make_dcb(dcb, 57600, c.framing);

    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.ByteSize, c.byte_size);
    EXPECT_EQ(dcb.Parity, c.parity);
    EXPECT_EQ(dcb.fParity, c.parity_check);
    EXPECT_EQ(dcb.StopBits, c.stop_bits);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fErrorChar, 0u);
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    if (c.cts_flow < 0) {
        EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
        EXPECT_EQ(dcb.fOutxDsrFlow, 1u);
        EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
        EXPECT_EQ(dcb.fOutX, 1u);
        EXPECT_EQ(dcb.fInX, 1u);
        EXPECT_EQ(dcb.XonChar, 'a');
        return;
    }
    EXPECT_EQ(dcb.fOutxCtsFlow, static_cast<DWORD>(c.cts_flow));
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(c.rts_control));
    EXPECT_EQ(dcb.fOutX, static_cast<DWORD>(c.out_x));
    EXPECT_EQ(dcb.fInX, static_cast<DWORD>(c.in_x));
    if (c.out_x == 1) {
        EXPECT_EQ(dcb.XonChar, 0x11);
        EXPECT_EQ(dcb.XoffChar, 0x13);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, SerialPortDcb,
    ::testing::Values(
        DcbCase{"Default8N1KeepsFlow", {}, 8, NOPARITY, 0, ONESTOPBIT, -1, -1, -1, -1},
        DcbCase{"SevenEvenOneNoFlow", framing_of(7, Parity::kEven, 1, FlowControl::kNone), 7,
                EVENPARITY, 1, ONESTOPBIT, 0, RTS_CONTROL_ENABLE, 0, 0},
        DcbCase{"EightOddTwoRtsCts", framing_of(8, Parity::kOdd, 2, FlowControl::kRtsCts), 8,
                ODDPARITY, 1, TWOSTOPBITS, 1, RTS_CONTROL_HANDSHAKE, 0, 0},
        DcbCase{"SixNoneOneXonXoff", framing_of(6, Parity::kNone, 1, FlowControl::kXonXoff), 6,
                NOPARITY, 0, ONESTOPBIT, 0, RTS_CONTROL_ENABLE, 1, 1},
        // Two stop bits at five data bits are one and a half on the line.
        DcbCase{"FiveNoneTwoIsOneAndAHalf", framing_of(5, Parity::kNone, 2, FlowControl::kNone), 5,
                NOPARITY, 0, ONE5STOPBITS, 0, RTS_CONTROL_ENABLE, 0, 0},
        DcbCase{"SevenOddTwoKeepsFlow", framing_of(7, Parity::kOdd, 2, FlowControl::kKeep), 7,
                ODDPARITY, 1, TWOSTOPBITS, -1, -1, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the same framings on the line, as the device side's terminal shows them ---

struct LineCase {
    const char* name;
    const char* before;  // flags the terminal had before the open
    SerialFraming framing;
    std::int32_t baudrate;
    const char* after;  // the terminal's flags after apply_settings()
};

class SerialPortLineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialPortLineSettings, ReachTheTerminal) {
    const auto& c = GetParam();
    PtyFeeder feeder;
    feeder.set_flags(c.before);
    SerialPort port;
    open_port(port, c.baudrate, c.framing);
    EXPECT_EQ(feeder.settings(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, SerialPortLineSettings,
    ::testing::Values(
        LineCase{"DefaultKeepsFlowAsFound", "cstopb=1 crtscts=1 ixon=1 ixoff=1", {}, 9600,
                 "cstopb=0 crtscts=1 ixon=1 ixoff=1 speed=9600"},
        LineCase{"NoneClearsFlow", "crtscts=1 ixon=1 ixoff=1",
                 framing_of(8, Parity::kNone, 1, FlowControl::kNone), 115200,
                 "cstopb=0 crtscts=0 ixon=0 ixoff=0 speed=115200"},
        LineCase{"RtsCtsWithTwoStopBits", "ixon=1 ixoff=1",
                 framing_of(8, Parity::kEven, 2, FlowControl::kRtsCts), 19200,
                 "cstopb=1 crtscts=1 ixon=0 ixoff=0 speed=19200"},
        LineCase{"XonXoff", "crtscts=1", framing_of(7, Parity::kOdd, 1, FlowControl::kXonXoff),
                 38400, "cstopb=0 crtscts=0 ixon=1 ixoff=1 speed=38400"},
        // One and a half stop bits are the terminal's CSTOPB at five data bits.
        LineCase{"FiveBitsTwoStopBits", "", framing_of(5, Parity::kNone, 2, FlowControl::kNone),
                 1200, "cstopb=1 crtscts=0 ixon=0 ixoff=0 speed=1200"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- writes ---

struct WriteCase {
    const char* name;
    std::string data;
};

class SerialPortWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SerialPortWrite, ReachesTheDeviceUnchanged) {
    const auto& data = GetParam().data;
    PtyFeeder feeder;
    SerialPort port;
    open_port(port);
    // The device reads while the port writes: more than the terminal holds can go through.
    SerialPort::WriteResult result;
    std::thread writer([&] { result = port.write(bytes_of(data), 2000ms, kNeverStopped); });
    const std::string got = feeder.read(data.size(), 5000);
    writer.join();
    EXPECT_EQ(result.written, data.size());
    EXPECT_EQ(result.error, 0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes came";
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, SerialPortWrite,
    ::testing::Values(WriteCase{"Empty", ""}, WriteCase{"OneLine", "start\r\n"},
                      WriteCase{"Lines", "a=1\nb=2\nc=3\n"},
                      // NUL, CR, XON/XOFF-looking and high bytes go out as they are.
                      WriteCase{"EveryKindOfByte", std::string("\0\r\x11\x13\xff\x80\n", 7)},
                      // More than the pseudo-terminal holds (about 14 KB under Wine): writes
                      // that time out with part taken, and go on.
                      WriteCase{"MoreThanTheTerminalHolds", std::string(100000, 'x') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that reads nothing: the terminal's queue fills and the port takes no more.
struct FullCase {
    const char* name;
    bool stop;  // the caller asks to stop, rather than waiting out the idle limit
};

class SerialPortFullWrite : public ::testing::TestWithParam<FullCase> {};

TEST_P(SerialPortFullWrite, EndsWithoutError) {
    PtyFeeder feeder;
    SerialPort port;
    open_port(port);
    const std::string data(4 << 20, 'y');
    std::atomic<int> asked{0};
    const bool stop = GetParam().stop;
    const auto result = port.write(bytes_of(data), 300ms, [&] {
        ++asked;
        return stop;
    });
    EXPECT_GT(result.written, 0u);
    EXPECT_LT(result.written, data.size());
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.stopped, stop);
    EXPECT_EQ(result.timed_out, !stop);
    // Asked only after a write that took nothing: once when it says stop.
    if (stop) {
        EXPECT_EQ(asked.load(), 1);
    } else {
        EXPECT_GE(asked.load(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialPortFullWrite,
                         ::testing::Values(FullCase{"IdleLimit", false}, FullCase{"Stopped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPortWriteFailure, ClosedPortSaysBadHandle) {
    const SerialPort port;
    const std::string data = "x";
    const auto result = port.write(bytes_of(data), 100ms, kNeverStopped);
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(result.error, EBADF);
}

TEST(SerialPortWriteFailure, HungUpDeviceFailsTheWrite) {
    PtyFeeder feeder;
    SerialPort port;
    open_port(port);
    feeder.hang_up();
    const std::string data = "after the hang-up\n";
    const auto result = port.write(bytes_of(data), 1000ms, kNeverStopped);
    EXPECT_NE(result.error, 0) << "written " << result.written << ", timed out "
                               << result.timed_out;
    EXPECT_FALSE(result.stopped);
}

// --- the input flush ---

TEST(SerialPortFlush, DiscardsWhatIsQueuedAndNothingAfter) {
    PtyFeeder feeder;
    SerialPort port;
    open_port(port);
    const std::string stale = "stale line\n";
    feeder.write(stale);
    ASSERT_TRUE(test::wait_for([&] { return feeder.queued() == stale.size(); }))
        << feeder.queued() << " bytes queued";
    ASSERT_TRUE(port.flush_input()) << port.failure_text();
    EXPECT_EQ(feeder.queued(), 0u);
    feeder.write("fresh\n");
    std::string got;
    std::vector<std::uint8_t> buffer(64);
    ASSERT_TRUE(test::wait_for([&] {
        const auto result = port.read(buffer, 50);
        if (result.status == SerialPort::ReadStatus::kData) {
            got.append(reinterpret_cast<const char*>(buffer.data()), result.count);
        }
        return got.size() >= 6;
    })) << "got '" << got << "'";
    EXPECT_EQ(got, "fresh\n");
}

TEST(SerialPortFlush, ClosedPortFails) {
    SerialPort port;
    EXPECT_FALSE(port.flush_input());
    EXPECT_NE(port.error(), 0);
}

// --- through the driver: "init", "flush_on_open" and writes from the runtime ---

TEST(SerialDriverFramingWin, InitFlushAndWritesReachTheDevice) {
    PtyFeeder feeder;
    // Bytes the device sent before the open: "flush_on_open" drops them.
    feeder.write("{\"stale\":1}\n");
    const nlohmann::json config = {
        {"shared_memory", "velto_test_framing_" + std::to_string(::GetCurrentProcessId())},
        {"sources",
         {{{"id", "com"},
           {"protocol", "serial"},
           {"options",
            {{"port", test::test_port()},
             {"baudrate", 19200},
             {"stopbits", 2},
             {"flow_control", "none"},
             {"eol", "\r\n"},
             {"flush_on_open", true},
             {"init", "MODE STREAM\r\n"}}}}}}};
    test::LogCapture log;
    VeltoRuntime runtime(config.dump());
    runtime.start();
    EXPECT_EQ(feeder.read(13, 5000), "MODE STREAM\r\n");
    EXPECT_EQ(feeder.settings(), "cstopb=1 crtscts=0 ixon=0 ixoff=0 speed=19200");
    feeder.write("{\"n\":1}\r\n{\"n\":2}\r\n");
    std::vector<std::string> got;
    ASSERT_TRUE(test::wait_for([&] {
        for (const auto& message : runtime.get_messages()) {
            const auto bytes = message.payload_bytes();
            got.emplace_back(bytes.begin(), bytes.end());
        }
        return got.size() >= 2;
    })) << got.size() << " records";
    EXPECT_EQ(got, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    const std::string command = "RATE 10\r\n";
    EXPECT_EQ(runtime.write("com", bytes_of(command)), command.size());
    EXPECT_EQ(feeder.read(command.size(), 5000), command);
    runtime.stop();
    EXPECT_TRUE(log.messages("error").empty());
    EXPECT_TRUE(log.messages("warning").empty());
}

}  // namespace
}  // namespace velto
