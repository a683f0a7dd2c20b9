// Serial framing beyond the rate: the options and their refusals, line ends, the terminal flags a
// real pseudo-terminal shows afterwards (read through termios2 on its master side, which is why
// this file does not include <termios.h>), the "init" text and "flush_on_open" as the device side
// sees them, writes from another thread, and the counts and warnings of records that were changed
// on the way (raw lines, cut payloads).
#include <asm/termbits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "drivers/line_assembler.hpp"
#include "drivers/serial_driver.hpp"
#include "drivers/serial_framing.hpp"
#include "drivers/serial_port.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_for;

// Returns the settings currently on the pseudo-terminal, read from its master descriptor. EXPECT
// rather than ASSERT means a failed ioctl records a failure but still returns the zeroed struct.
termios2 device_side(int master) {
    termios2 tio{};
    EXPECT_EQ(::ioctl(master, TCGETS2, &tio), 0);
    return tio;
}

// What the device side has received so far, waiting at most `timeout` for `count` bytes.
std::string read_master(int master, std::size_t count, std::chrono::milliseconds timeout = 5s) {
    // May return fewer than `count` bytes if the deadline passes. It may also return more, because
    // each read takes up to 4096 bytes whatever is still missing.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        // Polls in 20 ms slices so the deadline is checked often; a timeout or a poll error just
        // goes round again.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // End of file or a read error stops the wait early rather than spinning until the
        // deadline.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A view over the string's own storage with no copy, so it is valid only while `text` lives; every
// caller here passes a named string.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- options ----------------------------------------------------------------------------------

TEST(SerialFramingOptions, DefaultsAreEightNOneWithLineFeedsAndNothingSent) {
    // An empty object yields every default. kKeep leaves whatever flow control the terminal
    // already had, as the NoKeyKeepsFlowControl case below shows on real flags.
    const auto framing = read_serial_framing(json::object());
    EXPECT_EQ(framing.bytesize, 8);
    EXPECT_EQ(framing.parity, Parity::kNone);
    EXPECT_EQ(framing.stopbits, 1);
    EXPECT_EQ(framing.flow_control, FlowControl::kKeep);
    EXPECT_EQ(framing.eol, LineEnd::kLf);
    EXPECT_FALSE(framing.flush_on_open);
    EXPECT_EQ(framing.init, "");
}

TEST(SerialFramingOptions, ReadsEveryKey) {
    // "eol" is given as the literal characters, so the two bytes CR LF map to kCrLf.
    const auto framing = read_serial_framing({{"bytesize", 7},
                                              {"parity", "even"},
                                              {"stopbits", 2},
                                              {"flow_control", "rtscts"},
                                              {"eol", "\r\n"},
                                              {"flush_on_open", true},
                                              {"init", "START\r\n"}});
    EXPECT_EQ(framing.bytesize, 7);
    EXPECT_EQ(framing.parity, Parity::kEven);
    EXPECT_EQ(framing.stopbits, 2);
    EXPECT_EQ(framing.flow_control, FlowControl::kRtsCts);
    EXPECT_EQ(framing.eol, LineEnd::kCrLf);
    EXPECT_TRUE(framing.flush_on_open);
    EXPECT_EQ(framing.init, "START\r\n");
}

// `name` becomes the test's suffix; `what` is the expected message without the nlohmann prefix.
struct Refusal {
    std::string name;
    json options;
    std::string what;
};

class SerialFramingRefusal : public testing::TestWithParam<Refusal> {};

// The driver checks its options while it is constructed, so merely building it must throw.
TEST_P(SerialFramingRefusal, FailsConstructionNamingTheOption) {
    SensorBuffer ring;
    DriverSink sink(ring);
    SourceConfig config{"ser", "serial", GetParam().options};
    try {
        SerialDriver driver(config, sink);
        FAIL() << "constructed with " << GetParam().options;
    } catch (const json::type_error& e) {
        EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.302] " + GetParam().what);
    }
}

// 4294967304 is 2^32 + 8, so a value cut down to 32 bits would read as a valid 8; the message must
// show the full number. Parity names are case-sensitive. An "init" of 4097 bytes is refused, and
// its message quotes only the first 56 characters followed by "...".
INSTANTIATE_TEST_SUITE_P(
    Options, SerialFramingRefusal,
    testing::Values(
        Refusal{"ByteSizeFour", {{"bytesize", 4}}, R"(option "bytesize": 4 is not one of 5, 6, 7, 8)"},
        Refusal{"ByteSizeNine", {{"bytesize", 9}}, R"(option "bytesize": 9 is not one of 5, 6, 7, 8)"},
        Refusal{"ByteSizeHuge", {{"bytesize", 4294967304u}},
                R"(option "bytesize": 4294967304 is not one of 5, 6, 7, 8)"},
        Refusal{"ByteSizeText", {{"bytesize", "8"}}, "type must be number, but is string"},
        Refusal{"ParityMark", {{"parity", "mark"}}, R"(option "parity": "mark" is not one of none, even, odd)"},
        Refusal{"ParityCapitals", {{"parity", "EVEN"}}, R"(option "parity": "EVEN" is not one of none, even, odd)"},
        Refusal{"ParityBool", {{"parity", true}}, "type must be string, but is boolean"},
        Refusal{"StopBitsOneAndAHalf", {{"stopbits", 1.5}}, R"(option "stopbits": 1.5 is not one of 1, 2)"},
        Refusal{"StopBitsZero", {{"stopbits", 0}}, R"(option "stopbits": 0 is not one of 1, 2)"},
        Refusal{"FlowDsrDtr", {{"flow_control", "dsrdtr"}},
                R"(option "flow_control": "dsrdtr" is not one of none, rtscts, xonxoff)"},
        Refusal{"EolTab", {{"eol", "\t"}}, R"(option "eol": "\t" is not one of "\n", "\r", "\r\n")"},
        Refusal{"EolLfCr", {{"eol", "\n\r"}}, R"(option "eol": "\n\r" is not one of "\n", "\r", "\r\n")"},
        Refusal{"EolEmpty", {{"eol", ""}}, R"(option "eol": "" is not one of "\n", "\r", "\r\n")"},
        Refusal{"FlushText", {{"flush_on_open", "yes"}}, "type must be boolean, but is string"},
        Refusal{"InitNumber", {{"init", 1}}, "type must be string, but is number"},
        Refusal{"InitTooLong", {{"init", std::string(4097, 'x')}},
                R"(option "init": ")" + std::string(56, 'x') + R"(... is longer than 4096 bytes)"}),
    [](const auto& info) { return info.param.name; });

// ---- line ends ----------------------------------------------------------------------------------

struct EolCase {
    // Test suffix.
    std::string name;
    LineEnd eol;
    // Chunks handed to the assembler one at a time, as separate reads from the port.
    std::vector<std::string> reads;
    // Lines expected to be published, in order; empty lines never appear here.
    std::vector<std::string> lines;
};

class SerialLineEnd : public testing::TestWithParam<EolCase> {};

// Every case uses `reads` and `lines` from the table below.
TEST_P(SerialLineEnd, CutsLinesWhereTheSourceSays) {
    LineAssembler assembler(GetParam().eol);
    std::vector<std::string> lines;
    std::size_t taken = 0;
    std::size_t sent = 0;
    for (const auto& read : GetParam().reads) {
        sent += read.size();
        const auto bytes = bytes_of(read);
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const auto before = pos;
            // take consumes from `pos` onward, advances it, and returns true once a line is
            // complete. When it returns false, the rest of the chunk must have been taken in.
            const bool complete = assembler.take(bytes, pos);
            // Counting what take consumed lets the final check prove that no byte is ever left
            // behind, whether it was kept, dropped or part of a line end.
            taken += pos - before;
            if (!complete) break;
            lines.emplace_back(assembler.line());
            // Clears the finished line so the next take starts a new one; without it the next line
            // would build on this one.
            assembler.next_line();
        }
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(taken, sent);
}

// With kLf every CR is dropped wherever it sits, and with kCr every LF is. kCrLf keeps a lone CR
// or LF inside the line, so "a\r\r\n" gives "a\r", and the pair may be split across reads. An
// overlong line keeps kMaxLineBytes bytes and drops the other 10, yet still ends at its CR LF, so
// "y" arrives intact.
INSTANTIATE_TEST_SUITE_P(
    Bytes, SerialLineEnd,
    testing::Values(
        EolCase{"LfDropsEveryCr", LineEnd::kLf, {"a\r\nb\rc\n"}, {"a", "bc"}},
        EolCase{"CrSplitsOnCr", LineEnd::kCr, {"a\rb\r"}, {"a", "b"}},
        EolCase{"CrDropsEveryLf", LineEnd::kCr, {"a\r\nb\r\n", "c\nd\r"}, {"a", "b", "cd"}},
        EolCase{"CrOnlyLineEndsPublishNothing", LineEnd::kCr, {"\r\n\r\r"}, {}},
        EolCase{"CrLfStripsBoth", LineEnd::kCrLf, {"a\r\nb\r\n"}, {"a", "b"}},
        EolCase{"CrLfKeepsLoneBytes", LineEnd::kCrLf, {"a\nb\rc\r\n"}, {"a\nb\rc"}},
        EolCase{"CrLfAcrossReads", LineEnd::kCrLf, {"ab\r", "\ncd", "\r", "\n"}, {"ab", "cd"}},
        EolCase{"CrLfEmptyLinesPublishNothing", LineEnd::kCrLf, {"\r\n\r\nx\r\n"}, {"x"}},
        EolCase{"CrLfDoubleCrKeepsOne", LineEnd::kCrLf, {"a\r\r\n"}, {"a\r"}},
        EolCase{"CrLfOverlongLineEndsAtThePair", LineEnd::kCrLf,
                {std::string(LineAssembler::kMaxLineBytes + 10, 'z') + "\r\ny\r\n"},
                {std::string(LineAssembler::kMaxLineBytes, 'z'), "y"}}),
    [](const auto& info) { return info.param.name; });

// ---- terminal flags -----------------------------------------------------------------------------

struct FlagCase {
    // Test suffix.
    std::string name;
    // Options given to read_serial_framing.
    json options;
    // Expected CSIZE bits after the change.
    tcflag_t size;
    tcflag_t cflag_on;  // among PARENB, PARODD, CSTOPB, CRTSCTS
    tcflag_t iflag_on;  // among IXON, IXOFF, IXANY, INPCK
};

// Both kinds of flow control on beforehand: a setting must clear what it does not ask for.
constexpr tcflag_t kFlowBefore = IXON | IXOFF | IXANY;

// Shared by both tests below. INPCK comes on only with parity. ICRNL is never expected, so every
// case requires it to be cleared.
const auto kFlagCases = testing::Values(
    FlagCase{"NoKeyKeepsFlowControl", json::object(), CS8, CRTSCTS, kFlowBefore},
    FlagCase{"FlowNone", {{"flow_control", "none"}}, CS8, 0, 0},
    FlagCase{"RtsCts", {{"flow_control", "rtscts"}}, CS8, CRTSCTS, 0},
    FlagCase{"XonXoff", {{"flow_control", "xonxoff"}}, CS8, 0, IXON | IXOFF},
    FlagCase{"SevenEvenOne", {{"bytesize", 7}, {"parity", "even"}, {"flow_control", "none"}},
             CS7, PARENB, INPCK},
    FlagCase{"SevenOddTwo",
             {{"bytesize", 7}, {"parity", "odd"}, {"stopbits", 2}, {"flow_control", "none"}},
             CS7, PARENB | PARODD | CSTOPB, INPCK},
    FlagCase{"FiveNoneTwo", {{"bytesize", 5}, {"stopbits", 2}, {"flow_control", "none"}}, CS5,
             CSTOPB, 0},
    FlagCase{"SixNoneOne", {{"bytesize", 6}, {"flow_control", "none"}}, CS6, 0, 0});

// Takes the test suffix from each case's `name`.
const auto kFlagName = [](const auto& info) { return info.param.name; };

class SerialPortFraming : public testing::TestWithParam<FlagCase> {};

// Starts from a cooked terminal (ICRNL, ICANON, ECHO, both flow kinds, HUPCL), so every flag the
// framing does not ask for has to be actively cleared.
TEST_P(SerialPortFraming, SettingsCarryTheFraming) {
    termios2 tio{};
    tio.c_iflag = ICRNL | kFlowBefore;
    tio.c_cflag = CS8 | CRTSCTS | HUPCL;
    tio.c_lflag = ICANON | ECHO;
    SerialPort::make_raw(tio, 9600, read_serial_framing(GetParam().options));
    EXPECT_EQ(tio.c_cflag & CSIZE, GetParam().size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), GetParam().cflag_on);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK | ICRNL), GetParam().iflag_on);
    // CREAD and CLOCAL must be set in every case, and HUPCL must survive the change.
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // termios2 carries the numeric speed, so 9600 appears as the plain number.
    EXPECT_EQ(tio.c_ospeed, 9600u);
}

TEST_P(SerialPortFraming, DeviceSideShowsWhatAPseudoTerminalKeeps) {
    test::PtyPair pty;
    termios2 before = device_side(pty.master);
    // Turns both kinds of flow control on first, so the kKeep case has something to keep and every
    // other case has something to clear.
    before.c_iflag |= kFlowBefore;
    before.c_cflag |= CRTSCTS;
    ASSERT_EQ(::ioctl(pty.master, TCSETS2, &before), 0);

    SerialPort port;
    // The port opens the slave path; the test then calls read_settings before apply_settings, in
    // that order.
    ASSERT_TRUE(port.open(pty.slave_path));
    ASSERT_TRUE(port.read_settings());
    ASSERT_TRUE(port.apply_settings(9600, read_serial_framing(GetParam().options)));

    // The pseudo-terminal driver forces CS8 and no parity bit on every change; everything else
    // it keeps as the port set it.
    const termios2 tio = device_side(pty.master);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // PARENB is left out of the comparison. For example, in SevenOddTwo the expected PARENB |
    // PARODD | CSTOPB is masked to PARODD | CSTOPB, and the size shows CS8, not CS7.
    EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB | CRTSCTS),
              GetParam().cflag_on & static_cast<tcflag_t>(PARODD | CSTOPB | CRTSCTS));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK), GetParam().iflag_on);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);
    EXPECT_EQ(tio.c_ospeed, 9600u);
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialPortFraming, kFlagCases, kFlagName);

// ---- the driver on a pseudo-terminal --------------------------------------------------------------

class SerialFramingPty : public testing::Test {
protected:
    // Any "port" key is replaced by the slave path. The id appears at the start of the driver's
    // error and warning messages, such as "ser: ...".
    std::unique_ptr<SerialDriver> make(json options, std::string id = "ser") {
        options["port"] = pty_.slave_path;
        return std::make_unique<SerialDriver>(SourceConfig{id, "serial", std::move(options)},
                                              sink_);
    }
    // Open for reading and writing: the state goes to "reading" after "init" was sent.
    static bool wait_reading(const SerialDriver& driver) {
        return wait_for([&] { return driver.state() == DeviceState::kReading; });
    }
    // drain empties the ring, so a later call returns only messages published after this one.
    std::vector<std::string> payloads() {
        std::vector<std::string> out;
        for (const auto& msg : ring_->drain()) {
            const auto bytes = msg.payload_bytes();
            out.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        return out;
    }

    // Members are built in declaration order. The pty exists before make() reads its path, and the
    // ring exists before sink_ takes a reference to it. Destruction runs in reverse, so sink_ goes
    // before the ring.
    test::PtyPair pty_;
    std::unique_ptr<SensorBuffer> ring_ = std::make_unique<SensorBuffer>();
    DriverSink sink_{*ring_};
};

TEST_F(SerialFramingPty, InitTextReachesTheDeviceAfterTheOpen) {
    // 16 is the length of "START\r\nrate=10\r\n": 7 + 7 + 2.
    auto driver = make({{"parser", "raw"}, {"init", "START\r\nrate=10\r\n"}});
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    EXPECT_EQ(read_master(pty_.master, 16), "START\r\nrate=10\r\n");
    driver->stop();
}

// The bool parameter is passed as "flush_on_open".
class SerialFlushOnOpen : public SerialFramingPty, public testing::WithParamInterface<bool> {};

TEST_P(SerialFlushOnOpen, DropsOnlyWhatWasQueuedBeforeTheOpen) {
    // Raw on the device side, so the queued line is not held back as an unfinished cooked line.
    termios2 tio = device_side(pty_.master);
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ASSERT_EQ(::ioctl(pty_.master, TCSETS2, &tio), 0);
    // Written before any driver exists; the sleep gives it time to wait in the slave's input
    // queue.
    pty_.write("stale\n");
    std::this_thread::sleep_for(50ms);
    auto driver = make({{"parser", "raw"}, {"flush_on_open", GetParam()}});
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    pty_.write("fresh\n");
    // With the flush only "fresh" is published (1 message); without it, "stale" comes first (2
    // messages).
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == (GetParam() ? 1u : 2u); }));
    // A short grace period, so that a late extra message would still show up in payloads() and
    // fail the comparison.
    std::this_thread::sleep_for(50ms);
    driver->stop();
    const std::vector<std::string> fresh{R"({"raw":"fresh"})"};
    const std::vector<std::string> both{R"({"raw":"stale"})", R"({"raw":"fresh"})"};
    EXPECT_EQ(payloads(), GetParam() ? fresh : both);
}

INSTANTIATE_TEST_SUITE_P(Flush, SerialFlushOnOpen, testing::Bool());

TEST_F(SerialFramingPty, CarriageReturnLinesArePublished) {
    auto driver = make({{"parser", "raw"}, {"eol", "\r"}});
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    // This relies on the port having cleared ICRNL, as checked above; otherwise each CR would
    // arrive as LF. With kCr the LF after "b" is dropped, giving three lines.
    pty_.write("a\rb\r\nc\r");
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 3; }));
    driver->stop();
    EXPECT_EQ(payloads(),
              (std::vector<std::string>{R"({"raw":"a"})", R"({"raw":"b"})", R"({"raw":"c"})"}));
}

TEST_F(SerialFramingPty, WritesFromOtherThreadsReachTheDeviceWhole) {
    auto driver = make({{"parser", "raw"}, {"init", "hello\n"}});
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    // Four threads, 50 writes each: every write arrives whole, after the init text.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&driver, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string line = "w" + std::to_string(t) + ":" + std::to_string(i) + "\n";
                // Each write must report that it took its whole line.
                EXPECT_EQ(driver->write(bytes_of(line)), line.size());
            }
        });
    }
    std::string expected_total = "hello\n";
    std::size_t total = expected_total.size();
    for (int t = 0; t < 4; ++t) {
        // Every line is "w", one digit, ":", the index and "\n", so 4 plus the digits of i. Per
        // thread that is 10 × 5 + 40 × 6 = 290 bytes, and 6 + 4 × 290 = 1166 in all.
        for (int i = 0; i < 50; ++i) total += 4 + std::to_string(i).size();
    }
    // Reading starts while the writers may still be running; joining comes afterwards.
    const std::string got = read_master(pty_.master, total);
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(got.substr(0, 6), "hello\n");
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 50; ++i) {
            const std::string line = "w" + std::to_string(t) + ":" + std::to_string(i) + "\n";
            // Finding each line as one contiguous substring shows that no write was interleaved
            // with another. The order between threads is not checked.
            EXPECT_NE(got.find(line), std::string::npos) << line;
        }
    }
    // And the device's answer comes back the usual way.
    pty_.write("ack\n");
    // Only "ack" counts as a message, so the driver's own writes were never read back as lines.
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 1; }));
    driver->stop();
    EXPECT_EQ(payloads(), std::vector<std::string>{R"({"raw":"ack"})"});
}

TEST_F(SerialFramingPty, WriteIsRefusedWhenThePortIsNotOpen) {
    auto driver = make({{"parser", "raw"}});
    const std::string data = "x";
    try {
        // Before start() the message reports the state as "opening".
        driver->write(bytes_of(data));
        FAIL() << "wrote to a driver never started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ser: serial port " + pty_.slave_path +
                                             " is not open (opening)");
    }
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    // Closing the master side loses the port, and the driver stops on its own.
    pty_.close_master();
    ASSERT_TRUE(wait_for([&] { return !driver->running(); }));
    try {
        driver->write(bytes_of(data));
        FAIL() << "wrote to a lost port";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The message embeds last_error() after "ended: " and must stay on a single line.
        EXPECT_EQ(what, "ser: serial port " + pty_.slave_path + " is not open (ended: " +
                            driver->last_error() + ")");
        EXPECT_EQ(what.find('\n'), std::string::npos);
    }
}

TEST_F(SerialFramingPty, WriteThatTheDeviceNeverTakesTimesOutWithTheCount) {
    auto driver = make({{"parser", "raw"}});
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    // The device side never reads: the terminal's queues fill, then the write waits 2 s.
    const std::string block(1 << 20, 'q');
    const auto started = std::chrono::steady_clock::now();
    try {
        driver->write(bytes_of(block));
        FAIL() << "a 1 MiB write went through a terminal nobody reads";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The message reports how much got through, then the 2000 ms without progress that ended
        // the write.
        EXPECT_NE(what.find("bytes, then none for 2000 ms (flow control holding it?)"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find(" of 1048576 bytes"), std::string::npos) << what;
    }
    // The write may fail only after the full 2 s without progress, never sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    // A stop meanwhile is not held up by the write's wait: none is under way now.
    const auto stopping = std::chrono::steady_clock::now();
    driver->stop();
    // stop() must return well within 1 s once the failed write is over.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

TEST_F(SerialFramingPty, RawLinesAndCutPayloadsAreCountedAndWarnedOnce) {
    test::LogCapture capture;
    auto driver = make({{"parser", "json"}}, "dev");
    driver->start();
    ASSERT_TRUE(wait_reading(*driver));
    // 6 bytes of prefix, 600 of 'a' and 2 of suffix make the 608 bytes named in the warning.
    const std::string long_line = "{\"v\":\"" + std::string(600, 'a') + "\"}";
    // "hello" and "world" are not JSON and go out as raw lines; {"ok":1} parses; each long line is
    // cut to 512 bytes. That makes 2 + 1 + 2 = 5 messages.
    pty_.write("hello\n{\"ok\":1}\nworld\n" + long_line + "\n" + long_line + "\n");
    ASSERT_TRUE(wait_for([&] { return driver->messages_sent() == 5; }));
    // Statistics are read before stop().
    const auto stats = driver->stats();
    driver->stop();
    // Both non-JSON lines count once as raw lines and once as parse errors.
    EXPECT_EQ(stats["raw_lines"], 2u);
    EXPECT_EQ(stats["parse_errors"], 2u);
    EXPECT_EQ(stats["payloads_cut"], 2u);
    const auto warnings = capture.messages("warning");
    // Each kind happened twice but is warned about exactly once.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "dev: line is not JSON; passing it on as {\"raw\": ...}; set \"parser\": "
                  "\"raw\" or \"csv\" in the source if the device sends text",
                  "dev: a reading of 608 bytes was cut to the 512-byte payload, which may leave "
                  "it unreadable; \"payloads_cut\" in the statistics counts them"}));
}

}  // namespace
}  // namespace velto
