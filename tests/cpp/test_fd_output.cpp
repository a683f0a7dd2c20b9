// FdOutput against real descriptors: a pipe whose reader keeps up, stops reading or goes away,
// and a regular file. The output must never block and never cut a line it keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json/json_lines_formatter.hpp"
#include "output/fd_output.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using std::chrono::milliseconds;

std::vector<SensorMessage> batch(std::size_t count, std::uint64_t first = 0) {
    std::vector<SensorMessage> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].set_source_id("src");
        out[i].set_protocol("serial");
        out[i].timestamp = static_cast<double>(first + i);
        static constexpr char kPayload[] = R"({"seq":1,"temp":21.5})";
        out[i].set_payload({reinterpret_cast<const std::uint8_t*>(kPayload), sizeof kPayload - 1});
        out[i].payload_size = sizeof kPayload - 1;
    }
    return out;
}

std::string lines_of(const std::vector<SensorMessage>& records) {
    JsonLinesFormatter formatter;
    std::string text;
    for (const auto& msg : records) formatter.append_line(msg, text);
    return text;
}

struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        close_read();
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    std::string read_all_available() const {
        const int flags = ::fcntl(fds[0], F_GETFL);
        ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        std::string text;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        ::fcntl(fds[0], F_SETFL, flags);
        return text;
    }
    int fds[2] = {-1, -1};
};

TEST(FdOutput, PipeReaderThatKeepsUpGetsEveryLineInOrder) {
    Pipe pipe;
    FdOutput output(pipe.fds[1]);
    std::string expected, seen;
    for (std::uint64_t round = 0; round < 50; ++round) {
        const auto records = batch(200, round * 200);
        expected += lines_of(records);
        output.write(test::formatted(records));
        output.flush();
        seen += pipe.read_all_available();
    }
    output.finish(milliseconds(1000));
    seen += pipe.read_all_available();
    EXPECT_EQ(seen, expected);
    const auto counters = output.counters();
    EXPECT_EQ(counters.records_written, 10000u);
    EXPECT_EQ(counters.records_dropped, 0u);
    EXPECT_EQ(counters.bytes_written, expected.size());
    EXPECT_EQ(counters.error, 0);
}

TEST(FdOutput, ReaderThatStopsReadingCostsDroppedLinesNeverABlockedWrite) {
    Pipe pipe;
    FdOutput output(pipe.fds[1], 256 * 1024);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t round = 0; round < 100; ++round) {
        output.write(test::formatted(batch(1000, round * 1000)));
        output.flush();
    }
    output.finish(milliseconds(100));
    // Generous: each call returns at once, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const auto counters = output.counters();
    EXPECT_GT(counters.records_dropped, 0u);
    EXPECT_EQ(counters.records_written + counters.records_dropped, 100000u);
    // What reached the pipe is whole lines, oldest first, except possibly a cut last one.
    const std::string seen = pipe.read_all_available();
    EXPECT_EQ(seen.size(), counters.bytes_written);
    const std::string expected = lines_of(batch(static_cast<std::size_t>(counters.records_written)));
    EXPECT_EQ(seen.substr(0, expected.size()), expected);
    EXPECT_LT(seen.size() - expected.size(), lines_of(batch(1)).size() + 16);
}

TEST(FdOutput, ReaderThatGoesAwayEndsTheOutputWithEPIPE) {
    ::signal(SIGPIPE, SIG_IGN);  // as the Python interpreter has it
    Pipe pipe;
    FdOutput output(pipe.fds[1]);
    pipe.close_read();
    output.write(test::formatted(batch(10)));
    output.flush();
    EXPECT_EQ(output.counters().error, EPIPE);
    EXPECT_EQ(output.counters().records_dropped, 10u);
    output.write(test::formatted(batch(5)));
    EXPECT_EQ(output.counters().records_dropped, 15u);
    EXPECT_EQ(output.counters().records_written, 0u);
}

TEST(FdOutput, RegularFileGetsEveryLine) {
    char path[] = "/tmp/velto-output-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        FdOutput output(fd);
        output.write(test::formatted(batch(3000)));
        output.flush();
        output.finish(milliseconds(0));
        EXPECT_EQ(output.counters().records_written, 3000u);
    }
    ::close(fd);
    std::string text;
    char chunk[65536];
    const int in = ::open(path, O_RDONLY);
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(in);
    ::unlink(path);
    EXPECT_EQ(text, lines_of(batch(3000)));
}

TEST(FdOutput, ClosedDescriptorIsRefused) {
    EXPECT_THROW(FdOutput(-1), std::system_error);
}

}  // namespace
}  // namespace velto
