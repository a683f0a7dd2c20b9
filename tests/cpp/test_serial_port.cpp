// The Linux serial layer on a real pseudo-terminal: device path rule, exclusive open and its
// release, the settings as the kernel holds them afterwards (read back through termios2, which
// is why this file does not include <termios.h>), reads with their time-out and a hang-up, and the
// read latency that lets bursts in quick succession gather into one read.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "drivers/serial_port.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

using Pty = test::PtyPair;

termios2 settings_of(const std::string& path) {
    // O_NONBLOCK: the port under test may hold the terminal's exclusive mode, which root passes.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios2 tio{};
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
    return tio;
}

TEST(SerialPortPath, BareNamesLiveUnderDev) {
    EXPECT_EQ(SerialPort::device_path("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(SerialPort::device_path("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(SerialPort::device_path("pts/3"), "/dev/pts/3");
    EXPECT_EQ(SerialPort::device_path(""), "/dev/");
}

class SerialPortRate : public testing::TestWithParam<std::int32_t> {};

TEST_P(SerialPortRate, AppliesRawEightNOneAndKeepsFlowControl) {
    Pty pty;
    // Flow control set beforehand must survive; cooked-mode flags must not.
    termios2 before = settings_of(pty.slave_path);
    before.c_iflag |= IXON | IXOFF;
    before.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    ASSERT_EQ(::ioctl(pty.master, TCSETS2, &before), 0);

    SerialPort port;
    ASSERT_TRUE(port.open(pty.slave_path));
    ASSERT_TRUE(port.read_settings());
    ASSERT_TRUE(port.apply_settings(GetParam()));

    const termios2 tio = settings_of(pty.slave_path);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(GetParam()));
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// A standard rate and two that only the custom-speed interface can express.
INSTANTIATE_TEST_SUITE_P(Rates, SerialPortRate, testing::Values(9600, 250000, 1234567));

class SerialPortRefusedRate : public testing::TestWithParam<std::int32_t> {};

TEST_P(SerialPortRefusedRate, IsRefusedAndLeavesTheTerminalAsItWas) {
    Pty pty;
    const termios2 before = settings_of(pty.slave_path);
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slave_path));
    ASSERT_TRUE(port.read_settings());
    EXPECT_FALSE(port.apply_settings(GetParam()));
    EXPECT_EQ(settings_of(pty.slave_path).c_lflag, before.c_lflag);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialPortRefusedRate, testing::Values(0, -9600));

TEST(SerialPort, NonTerminalOpensButHasNoSettings) {
    for (const std::string path : {"/dev/null", "/proc/self/cmdline"}) {
        SerialPort port;
        ASSERT_TRUE(port.open(path)) << path;
        EXPECT_FALSE(port.read_settings()) << path;
        EXPECT_FALSE(port.apply_settings(9600)) << path;
    }
}

TEST(SerialPort, MissingDeviceDoesNotOpen) {
    SerialPort port;
    EXPECT_FALSE(port.open("/dev/velto-no-such-port"));
    EXPECT_FALSE(port.open("/dev/"));
    EXPECT_FALSE(port.is_open());
}

TEST(SerialPort, OpenIsExclusiveUntilClosed) {
    Pty pty;
    SerialPort first;
    ASSERT_TRUE(first.open(pty.slave_path));
    SerialPort second;
    EXPECT_FALSE(second.open(pty.slave_path));
    EXPECT_FALSE(second.is_open());

    // The terminal's exclusive mode is on while the port is open...
    const int probe = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {  // root passes the exclusive mode; others get EBUSY
        int exclusive = 0;
        ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
        EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
        ::close(probe);
    } else {
        EXPECT_EQ(errno, EBUSY);
    }

    // ...and both it and the lock are gone once it is closed.
    first.close();
    const int after = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(after, 0);
    int exclusive = 1;
    ASSERT_EQ(::ioctl(after, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0);
    ::close(after);
    EXPECT_TRUE(second.open(pty.slave_path));
}

// A port opened and set up on a fresh pseudo-terminal, ready to read.
class SerialPortRead : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(port.open(pty.slave_path));
        ASSERT_TRUE(port.read_settings());
        ASSERT_TRUE(port.apply_settings(115200));
    }

    Pty pty;
    SerialPort port;
};

TEST_F(SerialPortRead, ReadsDataTimesOutAndReportsHangUp) {
    std::array<std::uint8_t, 64> buffer{};

    const auto start = std::chrono::steady_clock::now();
    const auto idle = port.read(buffer, 50);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(idle.status, SerialPort::ReadStatus::kTimeout);
    EXPECT_GE(waited, 45ms);

    pty.write("a\r\n");
    std::string got;
    for (int i = 0; i < 40 && got.size() < 3; ++i) {
        const auto result = port.read(buffer, 50);
        if (result.status == SerialPort::ReadStatus::kData) {
            got.append(reinterpret_cast<const char*>(buffer.data()), result.count);
        }
    }
    EXPECT_EQ(got, "a\r\n");  // raw: CR and LF arrive untouched

    // A hung-up terminal is a lost device, read after read, and says why.
    pty.close_master();
    EXPECT_EQ(port.read(buffer, 50).status, SerialPort::ReadStatus::kLost);
    EXPECT_EQ(port.read(buffer, 50).status, SerialPort::ReadStatus::kLost);
    EXPECT_FALSE(port.failure_text().empty());
}

// After a read that returned data, the next one takes what is queued without waiting; it must
// still wait when nothing is queued, and still report a hang-up.
TEST_F(SerialPortRead, WhileStreamingStillWaitsAndSeesHangUp) {
    // Counts the bytes queued on the slave side (root passes the port's exclusive mode).
    const int probe = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const auto queued = [probe] {
        int n = 0;
        return ::ioctl(probe, FIONREAD, &n) == 0 ? n : -1;
    };
    std::array<std::uint8_t, 8> buffer{};
    const auto read_text = [&]() -> std::string {
        const auto result = port.read(buffer, 50);
        if (result.status != SerialPort::ReadStatus::kData) return "<none>";
        return std::string(reinterpret_cast<const char*>(buffer.data()), result.count);
    };

    pty.write("abcdefghijklmnopq");
    ASSERT_TRUE(test::wait_for([&] { return queued() == 17; }, 2s));
    EXPECT_EQ(read_text(), "abcdefgh");
    EXPECT_EQ(read_text(), "ijklmnop");
    EXPECT_EQ(read_text(), "q");

    pty.write("12345678");
    ASSERT_TRUE(test::wait_for([&] { return queued() == 8; }, 2s));
    EXPECT_EQ(read_text(), "12345678");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buffer, 50).status, SerialPort::ReadStatus::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    pty.write("ABCDEFGH");
    ASSERT_TRUE(test::wait_for([&] { return queued() == 8; }, 2s));
    EXPECT_EQ(read_text(), "ABCDEFGH");
    ::close(probe);
    pty.close_master();
    EXPECT_EQ(port.read(buffer, 50).status, SerialPort::ReadStatus::kLost);
}

// Reads until `want` bytes came or a read reports anything but data or a time-out; returns the
// bytes and counts the reads that returned data.
std::string read_all(SerialPort& port, std::size_t want, int& data_reads) {
    std::array<std::uint8_t, 4096> buffer{};
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        const auto result = port.read(buffer, 50);
        if (result.status == SerialPort::ReadStatus::kData) {
            ++data_reads;
            got.append(reinterpret_cast<const char*>(buffer.data()), result.count);
        } else if (result.status != SerialPort::ReadStatus::kTimeout) {
            break;
        }
    }
    return got;
}

struct LatencyCase {
    const char* name;
    std::chrono::milliseconds latency;
    int min_reads;  // of the 40 pieces that arrive a millisecond apart
    int max_reads;
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class SerialPortLatency : public SerialPortRead,
                          public testing::WithParamInterface<LatencyCase> {};

// Forty 16-byte pieces a millisecond apart: without a latency each wakes the reader, with one
// the pieces that come during the pause are taken together. Nothing is lost or reordered.
TEST_P(SerialPortLatency, GathersPiecesInQuickSuccession) {
    port.set_read_latency(GetParam().latency);
    std::string sent;
    for (int i = 0; i < 40; ++i) sent += "piece " + std::to_string(100 + i) + " of 40\n";
    ASSERT_EQ(sent.size(), 40u * 16u);
    std::thread writer([&] {
        for (std::size_t at = 0; at < sent.size(); at += 16) {
            pty.write(std::string_view(sent).substr(at, 16));
            std::this_thread::sleep_for(1ms);
        }
    });
    int data_reads = 0;
    const std::string got = read_all(port, sent.size(), data_reads);
    writer.join();
    EXPECT_EQ(got, sent);
    EXPECT_GE(data_reads, GetParam().min_reads);
    EXPECT_LE(data_reads, GetParam().max_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialPortLatency,
    // With 20 ms the forty milliseconds of pieces take a handful of pauses; without, most pieces
    // are a read of their own (a slow machine may merge a few).
    testing::Values(LatencyCase{"None", 0ms, 20, 40}, LatencyCase{"TwentyMs", 20ms, 1, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that sends now and then is never held back: the latency only applies while bursts
// come closer together than it.
TEST_F(SerialPortRead, LatencyNeverHoldsBackASlowDevice) {
    port.set_read_latency(100ms);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(150ms);  // quieter than the latency
        pty.write("reading\n");
        const auto start = std::chrono::steady_clock::now();
        int data_reads = 0;
        EXPECT_EQ(read_all(port, 8, data_reads), "reading\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms) << "held back, round " << i;
    }
}

// A hang-up while bursts are being gathered still ends in kLost, after at most one pause.
TEST_F(SerialPortRead, HangUpDuringTheLatencyIsSeen) {
    port.set_read_latency(100ms);
    std::array<std::uint8_t, 64> buffer{};
    for (int i = 0; i < 5; ++i) {
        pty.write("x\n");
        EXPECT_EQ(port.read(buffer, 50).status, SerialPort::ReadStatus::kData);
    }
    pty.close_master();
    SerialPort::ReadStatus status = SerialPort::ReadStatus::kData;
    for (int i = 0; i < 5 && status != SerialPort::ReadStatus::kLost; ++i) {
        status = port.read(buffer, 50).status;
    }
    EXPECT_EQ(status, SerialPort::ReadStatus::kLost);
}

// A writer as fast as the terminal takes, in pieces of random size: every byte arrives once and
// in order, whatever pauses the latency makes.
TEST_F(SerialPortRead, LatencyKeepsEveryByteOfAFastStream) {
    port.set_read_latency(2ms);
    std::string sent;
    std::mt19937 random(7);
    while (sent.size() < (1u << 20)) sent += std::to_string(random()) + "\n";
    std::thread writer([&] {
        std::uniform_int_distribution<std::size_t> piece(1, 600);
        for (std::size_t at = 0; at < sent.size();) {
            const std::size_t n = std::min(piece(random), sent.size() - at);
            pty.write(std::string_view(sent).substr(at, n));
            at += n;
        }
    });
    int data_reads = 0;
    const std::string got = read_all(port, sent.size(), data_reads);
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(SerialPort, MovedPortKeepsOwnershipAndClosesOnce) {
    Pty pty;
    SerialPort first;
    ASSERT_TRUE(first.open(pty.slave_path));
    SerialPort moved(std::move(first));
    EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_TRUE(moved.is_open());
    SerialPort other;
    EXPECT_FALSE(other.open(pty.slave_path));  // still held by `moved`
    other = std::move(moved);
    EXPECT_TRUE(other.is_open());
    other.close();
    SerialPort again;
    EXPECT_TRUE(again.open(pty.slave_path));
}

}  // namespace
}  // namespace velto
