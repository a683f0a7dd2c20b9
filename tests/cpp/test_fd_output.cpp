// FdOutput against real descriptors: a pipe whose reader keeps up, stops reading or goes away,
// and a regular file. The output must never block and never cut a line it keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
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

std::string read_file(const char* path) {
    std::string text;
    char chunk[65536];
    const int in = ::open(path, O_RDONLY);
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(in);
    return text;
}

// A boundary on the file's size stands in for a full disk: the kernel writes up to it (a short
// write) and then refuses with EFBIG, as a full file system writes what fits and then says ENOSPC.
// SIGXFSZ is ignored meanwhile, so the refusal is an error return, not the end of the process.
class FileSizeBoundary {
public:
    explicit FileSizeBoundary(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_.rlim_max};
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeBoundary() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
    bool ok_ = false;
};

struct ShortWriteCase {
    const char* name;
    std::size_t existing;  // bytes of whole lines in the file before the output starts
    long boundary;         // where the file ends, from the first whole line end; <0: before it
};
void PrintTo(const ShortWriteCase& c, std::ostream* os) { *os << c.name; }

class FdOutputShortWrite : public testing::TestWithParam<ShortWriteCase> {};

// Every line in the file is whole: the line a short write cut is removed (ftruncate) and counted
// dropped with the lines that were never written.
TEST_P(FdOutputShortWrite, FileKeepsOnlyWholeLines) {
    const auto& c = GetParam();
    const std::string all = lines_of(batch(3000));
    const std::string before = lines_of(batch(c.existing, 90000));
    // The boundary: a few hundred lines in, at a line's end plus `boundary` bytes.
    const std::size_t line_end = all.find('\n', 20000) + 1;
    const std::size_t limit = before.size() + line_end + static_cast<std::size_t>(c.boundary);
    const std::size_t kept = all.rfind('\n', limit - before.size() - 1) + 1;
    const auto kept_lines = static_cast<std::uint64_t>(std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), '\n'));

    char path[] = "/tmp/velto-output-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    OutputCounters counters;
    {
        FileSizeBoundary boundary(limit);
        ASSERT_TRUE(boundary.ok());
        FdOutput output(fd);
        output.write(test::formatted(batch(3000)));
        output.flush();
        output.finish(milliseconds(0));
        counters = output.counters();
    }
    ::close(fd);
    const std::string text = read_file(path);
    ::unlink(path);
    EXPECT_EQ(counters.error, EFBIG);
    EXPECT_EQ(text.size(), before.size() + kept);
    EXPECT_EQ(text, before + all.substr(0, kept)) << "whole lines, the cut one removed";
    EXPECT_EQ(counters.records_written, kept_lines);
    EXPECT_EQ(counters.records_written + counters.records_dropped, 3000u);
    EXPECT_EQ(counters.bytes_written, kept);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, FdOutputShortWrite,
    testing::Values(ShortWriteCase{"AtALineEnd", 0, 0}, ShortWriteCase{"OneByteIntoALine", 0, 1},
                    ShortWriteCase{"MidLine", 0, 17}, ShortWriteCase{"OneByteBeforeALineEnd", 0, -1},
                    ShortWriteCase{"AfterLinesOfAnEarlierRun", 40, 23}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FdOutput, ClosedDescriptorIsRefused) {
    EXPECT_THROW(FdOutput(-1), std::system_error);
}

}  // namespace
}  // namespace velto
