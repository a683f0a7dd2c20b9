// SharedMemoryChannel against real POSIX shared memory. Each test uses its own object name (the
// suite runs tests in parallel processes) and unlinks it afterwards; a second, independent mapping
// of the same object plays the reader in another process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/shared_memory_channel.hpp"

namespace velto {
namespace {

constexpr std::size_t kSize = SharedMemoryChannel::kDefaultSize;

std::string unique_name() {
    static std::atomic<int> counter{0};
    return "velto_shm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// A reader's own mapping of the object, as another process would open it.
class Reader {
public:
    explicit Reader(const std::string& name) : path_("/" + name) {
        fd_ = ::shm_open(path_.c_str(), O_RDONLY, 0);
        if (fd_ < 0) return;
        void* view = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd_, 0);
        if (view != MAP_FAILED) view_ = static_cast<const std::byte*>(view);
    }
    ~Reader() {
        if (view_ != nullptr) ::munmap(const_cast<std::byte*>(view_), kSize);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return view_ != nullptr; }
    std::uint32_t count() const {
        std::uint32_t count = 0;
        std::memcpy(&count, view_, sizeof(count));
        return count;
    }
    SensorMessage record(std::size_t i) const {
        SensorMessage msg;
        std::memcpy(static_cast<void*>(&msg), view_ + 4 + 624 * i, sizeof(msg));
        return msg;
    }
    const std::byte* bytes() const { return view_; }
    std::int32_t pid() const {
        std::int32_t pid = 0;
        std::memcpy(&pid, view_ + SharedMemoryChannel::kPidOffset, sizeof(pid));
        return pid;
    }
    std::uint64_t sequence() const {
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, view_ + SharedMemoryChannel::kSequenceOffset, sizeof(sequence));
        return sequence;
    }

private:
    std::string path_;
    int fd_ = -1;
    const std::byte* view_ = nullptr;
};

class SharedMemoryChannelTest : public ::testing::Test {
protected:
    void TearDown() override { ::shm_unlink(("/" + name_).c_str()); }
    std::string name_ = unique_name();
};

std::vector<SensorMessage> batch(std::size_t n, std::uint32_t first = 0) {
    std::vector<SensorMessage> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto seq = first + static_cast<std::uint32_t>(i);
        out[i].set_source_id("src-" + std::to_string(seq));
        out[i].set_protocol("serial");
        out[i].timestamp = 1000.5 + seq;
        const std::string payload = "{\"seq\":" + std::to_string(seq) + "}";
        out[i].set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    }
    return out;
}

// The console sink colours the level only when stdout is a terminal; compare without colour.
std::string captured_log() {
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string plain;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b') {
            while (i < out.size() && out[i] != 'm') ++i;
            continue;
        }
        plain += out[i];
    }
    return plain;
}

bool same_bytes(const SensorMessage& a, const SensorMessage& b) {
    return std::memcmp(&a, &b, sizeof(SensorMessage)) == 0;
}

TEST_F(SharedMemoryChannelTest, CreatesZeroFilledRegionWithOwnerOnlyMode) {
    SharedMemoryChannel channel(name_, kSize);
    ASSERT_TRUE(channel.available());
    EXPECT_EQ(channel.written(), 0u);
    EXPECT_EQ(channel.max_records(), 105u);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Reader reader(name_);
    ASSERT_TRUE(reader.ok());
    for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(reader.bytes()[i], std::byte{0}) << i;
}

TEST_F(SharedMemoryChannelTest, ZeroFillsAndGrowsAnExistingSmallerObjectButNeverShrinksIt) {
    for (const off_t existing : {off_t{100}, off_t{2 * kSize}}) {
        const int fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, existing), 0);
        void* view = ::mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(view, MAP_FAILED);
        std::memset(view, 0xAB, 100);
        ::munmap(view, 100);
        {
            SharedMemoryChannel channel(name_, kSize);
            ASSERT_TRUE(channel.available());
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_size, std::max(existing, static_cast<off_t>(kSize)));
            Reader reader(name_);
            ASSERT_TRUE(reader.ok());
            for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(reader.bytes()[i], std::byte{0});
        }
        ::close(fd);
        ::shm_unlink(("/" + name_).c_str());
    }
}

TEST_F(SharedMemoryChannelTest, PublishWritesCountThenRecordsAtTheirOffsets) {
    SharedMemoryChannel channel(name_, kSize);
    Reader reader(name_);
    ASSERT_TRUE(reader.ok());
    const auto three = batch(3);
    channel.publish(three);
    EXPECT_EQ(reader.count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bytes(reader.record(i), three[i])) << i;
    EXPECT_EQ(reader.record(1).timestamp, 1001.5);
    EXPECT_EQ(channel.written(), 3u);
}

TEST_F(SharedMemoryChannelTest, CapsAt105RecordsAndLeavesTheTailZero) {
    SharedMemoryChannel channel(name_, kSize);
    Reader reader(name_);
    ASSERT_TRUE(reader.ok());
    const auto many = batch(200);
    channel.publish(many);
    EXPECT_EQ(reader.count(), 105u);
    EXPECT_TRUE(same_bytes(reader.record(0), many[0]));
    EXPECT_TRUE(same_bytes(reader.record(104), many[104]));
    // The 12 bytes after slot 104: this process's id, then the even number closing the batch.
    EXPECT_EQ(reader.pid(), ::getpid());
    EXPECT_EQ(reader.sequence(), 2u);
    EXPECT_EQ(channel.written(), 105u);
    channel.publish(many);
    EXPECT_EQ(reader.sequence(), 4u);
    EXPECT_EQ(channel.sequence(), 4u);
    EXPECT_EQ(channel.written(), 210u);
}

TEST_F(SharedMemoryChannelTest, ShorterBatchLeavesOlderSlotsInPlace) {
    SharedMemoryChannel channel(name_, kSize);
    Reader reader(name_);
    ASSERT_TRUE(reader.ok());
    const auto ten = batch(10, 0);
    const auto three = batch(3, 500);
    channel.publish(ten);
    channel.publish(three);
    EXPECT_EQ(reader.count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bytes(reader.record(i), three[i]));
    for (std::size_t i = 3; i < 10; ++i) EXPECT_TRUE(same_bytes(reader.record(i), ten[i]));
    EXPECT_EQ(channel.written(), 13u);
}

TEST_F(SharedMemoryChannelTest, TwoChannelsShareTheRegionAndCountSeparately) {
    SharedMemoryChannel first(name_, kSize);
    first.publish(batch(4));
    SharedMemoryChannel second(name_, kSize);
    Reader reader(name_);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.count(), 0u) << "the second channel zero-fills the shared region";
    second.publish(batch(2, 40));
    first.publish(batch(1, 70));
    EXPECT_EQ(reader.count(), 1u);
    EXPECT_TRUE(same_bytes(reader.record(0), batch(1, 70)[0]));
    EXPECT_TRUE(same_bytes(reader.record(1), batch(2, 40)[1]));
    EXPECT_EQ(first.written(), 5u);
    EXPECT_EQ(second.written(), 2u);
}

TEST_F(SharedMemoryChannelTest, ReleaseIsSafeAnyNumberOfTimesAndStopsPublishing) {
    SharedMemoryChannel channel(name_, kSize);
    channel.release();
    channel.release();
    EXPECT_FALSE(channel.available());
    channel.publish(batch(3));
    EXPECT_EQ(channel.written(), 0u);
    // Release never removes the name: a reader still finds the region.
    Reader reader(name_);
    EXPECT_TRUE(reader.ok());
}

// Each failure leaves the channel without a region and logs two error lines, what failed and
// why; it then counts nothing and releases and destroys without a further line. A name with a
// slash is refused before any system call; a zero-length region cannot hold the trailer.
struct FailureCase {
    std::string name;
    std::size_t size;
    std::string line;
    std::string cause;
};

class SharedMemoryChannelFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SharedMemoryChannelFailure, LogsAndPublishesNothing) {
    const FailureCase& failure = GetParam();
    ::testing::internal::CaptureStdout();
    {
        SharedMemoryChannel channel(failure.name, failure.size);
        EXPECT_FALSE(channel.available());
        channel.publish(batch(3));
        EXPECT_EQ(channel.written(), 0u);
        channel.release();
    }
    const std::string out = captured_log();
    ::shm_unlink(("/" + failure.name).c_str());
    EXPECT_NE(out.find("[error] " + failure.line), std::string::npos) << out;
    EXPECT_NE(out.find(failure.cause), std::string::npos) << out;
    EXPECT_EQ(out.find("Created shared memory"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedMemoryChannelFailure,
    ::testing::Values(
        FailureCase{"no/such/dir", kSize, "Failed to create shared memory: no/such/dir",
                    "no/such/dir: a name holds only letters, digits, '_', '-' and '.'"},
        FailureCase{unique_name(), 0, "Failed to map shared memory: ",
                    ": 0 bytes cannot hold the count and the trailer"},
        FailureCase{"..", kSize, "Failed to create shared memory: ..",
                    "..: '.' and '..' name directories"},
        FailureCase{std::string(201, 'a'), kSize, "Failed to create shared memory: aaa",
                    ": the name is 201 characters long, more than 200"}));

struct NameCase {
    std::string name;
    bool accepted;
};

class SharedMemoryChannelName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SharedMemoryChannelName, AcceptsOnlyPlainNames) {
    EXPECT_EQ(SharedMemoryChannel::name_problem(GetParam().name).empty(), GetParam().accepted)
        << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, SharedMemoryChannelName,
    ::testing::Values(NameCase{"velto_shm", true}, NameCase{"a-b.c_D9", true},
                      NameCase{".hidden", true}, NameCase{"...", true},
                      NameCase{std::string(200, 'x'), true}, NameCase{"", false},
                      NameCase{".", false}, NameCase{"..", false},
                      NameCase{std::string(201, 'x'), false}, NameCase{"a/b", false},
                      NameCase{"/velto", false}, NameCase{"sp ace", false},
                      NameCase{"t\xc3\xa9", false}, NameCase{std::string("nul\0", 4), false}));

// An object found at the name is written only when it is a regular file of this user that no one
// else may read or write. Each refusal logs the creation failure and its cause, leaves the object's
// bytes exactly as they were, and the channel publishes nothing.
struct PlantedCase {
    std::string label;
    uid_t owner;  // 0: this process's own user
    mode_t mode;
    std::string cause;
};

class SharedMemoryChannelPlanted : public ::testing::TestWithParam<PlantedCase> {
protected:
    void TearDown() override { ::shm_unlink(("/" + name_).c_str()); }
    std::string name_ = unique_name();
};

TEST_P(SharedMemoryChannelPlanted, RefusesAndLeavesTheBytesAlone) {
    const PlantedCase& planted = GetParam();
    if (planted.owner != 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "planting an object of another user needs root";
    }
    const std::string path = "/dev/shm/" + name_;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> planted_bytes(kSize, 'P');
    ASSERT_EQ(::write(fd, planted_bytes.data(), kSize), static_cast<ssize_t>(kSize));
    ASSERT_EQ(::fchmod(fd, planted.mode), 0);
    if (planted.owner != 0) {
        ASSERT_EQ(::fchown(fd, planted.owner, planted.owner), 0);
    }
    ::close(fd);

    ::testing::internal::CaptureStdout();
    {
        SharedMemoryChannel channel(name_, kSize);
        EXPECT_FALSE(channel.available());
        channel.publish(batch(3));
        EXPECT_EQ(channel.written(), 0u);
    }
    const std::string out = captured_log();
    EXPECT_NE(out.find("[error] Failed to create shared memory: " + name_ + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[error] " + name_ + ": " + planted.cause +
                       "; remove it or choose another name\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

    std::vector<char> now(kSize + 1);
    const int check = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(check, 0);
    EXPECT_EQ(::read(check, now.data(), now.size()), static_cast<ssize_t>(kSize));
    ::close(check);
    now.resize(kSize);
    EXPECT_EQ(now, planted_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, SharedMemoryChannelPlanted,
    ::testing::Values(
        PlantedCase{"OtherUserWorldWritable", 65534, 0666, "owned by uid 65534, not by this user"},
        PlantedCase{"OtherUserPrivate", 65534, 0600, "owned by uid 65534, not by this user"},
        PlantedCase{"OursGroupReadable", 0, 0640, "mode 0640 lets other users in"},
        PlantedCase{"OursWorldReadable", 0, 0644, "mode 0644 lets other users in"},
        PlantedCase{"OursWorldWritable", 0, 0606, "mode 0606 lets other users in"}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.label; });

// Things that are not regular files at the name: refused at once, never waited on.
TEST_F(SharedMemoryChannelTest, RefusesAFifoASymlinkAndADirectory) {
    const std::string path = "/dev/shm/" + name_;
    const std::string target = path + "_target";
    ASSERT_EQ(::close(::open(target.c_str(), O_CREAT | O_RDWR, 0600)), 0);
    struct Planted {
        std::function<int()> make;
        std::string cause;
    };
    const std::vector<Planted> cases = {
        {[&] { return ::mkfifo(path.c_str(), 0600); }, "not a regular file"},
        {[&] { return ::symlink(target.c_str(), path.c_str()); }, "a symbolic link"},
        {[&] { return ::mkdir(path.c_str(), 0700); }, ""},
    };
    for (const Planted& planted : cases) {
        ASSERT_EQ(planted.make(), 0);
        ::testing::internal::CaptureStdout();
        {
            SharedMemoryChannel channel(name_, kSize);
            EXPECT_FALSE(channel.available());
        }
        const std::string out = captured_log();
        EXPECT_NE(out.find("[error] Failed to create shared memory: " + name_), std::string::npos)
            << out;
        EXPECT_NE(out.find("[error] " + name_ + ": " + planted.cause), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the symlink's target was never written";
    ::unlink(target.c_str());
}

TEST_F(SharedMemoryChannelTest, RefusesASecondNameForAnotherFile) {
    const std::string path = "/dev/shm/" + name_;
    const std::string other = path + "_other";
    const int fd = ::open(other.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
    ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
    ::testing::internal::CaptureStdout();
    {
        SharedMemoryChannel channel(name_, kSize);
        EXPECT_FALSE(channel.available());
    }
    const std::string out = captured_log();
    EXPECT_NE(out.find("[error] " + name_ +
                       ": has 2 hard links, not 1; remove it or choose another name"),
              std::string::npos)
        << out;
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4) << "the other file was never written";
    ::unlink(other.c_str());
}

TEST_F(SharedMemoryChannelTest, OpensItsOwnPrivateRegionAgain) {
    { SharedMemoryChannel first(name_, kSize); }
    SharedMemoryChannel again(name_, kSize);
    EXPECT_TRUE(again.available());
}

// The sequence number only grows: it continues above what the region holds (another writer of
// this user) and above what this channel wrote (the region may have been truncated since).
TEST_F(SharedMemoryChannelTest, SequenceContinuesAboveTheRegionAndItsOwnLast) {
    SharedMemoryChannel channel(name_, kSize);
    Reader reader(name_);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.sequence(), 0u);
    channel.publish(batch(1));
    EXPECT_EQ(reader.sequence(), 2u);
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    for (const auto& [planted, expected] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {7, 10}, {40, 42}, {3, 44}}) {
        ASSERT_EQ(::pwrite(fd, &planted, sizeof(planted), SharedMemoryChannel::kSequenceOffset),
                  8);
        channel.publish(batch(2));
        EXPECT_EQ(reader.sequence(), expected) << "planted " << planted;
        EXPECT_EQ(reader.count(), 2u);
    }
    // Truncated to nothing: the next batch extends the object again and numbers on from 44.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    channel.publish(batch(4));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
    EXPECT_EQ(reader.sequence(), 46u);
    EXPECT_EQ(reader.count(), 4u);
    EXPECT_TRUE(same_bytes(reader.record(3), batch(4)[3]));
    ::close(fd);
}

// Another process of this user truncates the object while batches are published: with every copy
// going through pwrite(), no store can land on a page past the end, so nothing raises SIGBUS.
// What a reader in another process made of the region: the batches it took as complete, and
// how many of those were wrong (a record of zeros, or one sequence number with two contents).
struct ReaderVerdict {
    std::uint64_t taken = 0;
    std::uint64_t empty = 0;
    std::uint64_t zeroed = 0;
    std::uint64_t inconsistent = 0;
};

// Reads the region until `stop` closes, as a reader following the sequence number does: the
// number, the count and records, the number again; kept only when both are equal and even.
ReaderVerdict read_until_closed(const std::string& name, int stop) {
    ReaderVerdict verdict;
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return verdict;
    std::vector<std::byte> image(SharedMemoryChannel::kPidOffset);
    // Each sequence number names one batch: its count and the first record's source id.
    std::map<std::uint64_t, std::pair<std::uint32_t, std::string>> seen;
    for (;;) {
        char byte = 0;
        if (::recv(stop, &byte, 1, MSG_DONTWAIT) == 0) break;  // the writer closed its end
        std::uint64_t before = 0;
        std::uint64_t after = 0;
        ::pread(fd, &before, 8, SharedMemoryChannel::kSequenceOffset);
        if (::pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
            continue;
        }
        ::pread(fd, &after, 8, SharedMemoryChannel::kSequenceOffset);
        if (before != after || before % 2 != 0) continue;
        ++verdict.taken;
        std::uint32_t count = 0;
        std::memcpy(&count, image.data(), sizeof(count));
        count = std::min<std::uint32_t>(count, 105);
        if (count == 0) ++verdict.empty;
        std::string first;
        for (std::uint32_t i = 0; i < count; ++i) {
            SensorMessage msg;
            std::memcpy(static_cast<void*>(&msg), image.data() + 4 + 624 * i, sizeof(msg));
            if (msg.source_id[0] == '\0') {
                ++verdict.zeroed;
                break;
            }
            if (i == 0) first = msg.source_id;
        }
        const auto [it, inserted] = seen.try_emplace(before, count, first);
        if (!inserted && it->second != std::make_pair(count, first)) ++verdict.inconsistent;
    }
    ::close(fd);
    return verdict;
}

// A second runtime opening the region while another publishes into it, and a reader in another
// process: the opener's zero fill is framed like a batch, so the reader never takes its zeros
// for the batch they replace (neither zeroed records nor an empty count under that batch's
// number). Bounded in time: about two seconds of publishing and reopening.
TEST_F(SharedMemoryChannelTest, ReaderNeverTakesTheZeroFillOfAnotherOpenerForABatch) {
    SharedMemoryChannel writer(name_, kSize);
    ASSERT_TRUE(writer.available());
    writer.publish(batch(105));
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(sockets[0]);
        const ReaderVerdict verdict = read_until_closed(name_, sockets[1]);
        ::write(sockets[1], &verdict, sizeof(verdict));
        ::_exit(0);
    }
    ::close(sockets[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::uint32_t round = 0;
    ::testing::internal::CaptureStdout();
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 20; ++i) writer.publish(batch(105, 1000 * ++round));
        SharedMemoryChannel opener(name_, kSize);
        EXPECT_TRUE(opener.available());
    }
    ::testing::internal::GetCapturedStdout();
    ::shutdown(sockets[0], SHUT_WR);
    ReaderVerdict verdict;
    ASSERT_EQ(::read(sockets[0], &verdict, sizeof(verdict)),
              static_cast<ssize_t>(sizeof(verdict)));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(sockets[0]);
    EXPECT_GT(verdict.taken, 1000u) << "the reader kept up with the batches";
    EXPECT_GT(verdict.empty, 0u) << "the reader saw some zero fills, complete";
    EXPECT_EQ(verdict.zeroed, 0u) << "batches taken with zeroed records";
    EXPECT_EQ(verdict.inconsistent, 0u) << "sequence numbers taken with two contents";
    std::printf("reader: %llu batches taken (%llu empty) over %u zero fills\n",
                static_cast<unsigned long long>(verdict.taken),
                static_cast<unsigned long long>(verdict.empty), round / 20);
}

TEST_F(SharedMemoryChannelTest, TruncationWhilePublishingNeverFaults) {
    SharedMemoryChannel channel(name_, kSize);
    ASSERT_TRUE(channel.available());
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::atomic<int> truncations{0};
    std::thread truncator([&] {
        // Relaxed: the flag only ends the loop; the count is read after the join.
        while (!done.load(std::memory_order_relaxed)) {
            ::ftruncate(fd, truncations.load(std::memory_order_relaxed) % 2 == 0 ? 0 : 100);
            truncations.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const auto many = batch(105);
    for (int i = 0; i < 3000; ++i) channel.publish(many);
    done.store(true, std::memory_order_relaxed);
    truncator.join();
    ::close(fd);
    EXPECT_GT(truncations.load(), 0);
    EXPECT_EQ(channel.written(), 3000u * 105u);
}

TEST_F(SharedMemoryChannelTest, DefaultConstructedHasNoRegionAndLogsNothing) {
    ::testing::internal::CaptureStdout();
    {
        SharedMemoryChannel channel;
        EXPECT_FALSE(channel.available());
        channel.publish(batch(2));
        EXPECT_EQ(channel.written(), 0u);
        channel.release();
    }
    EXPECT_EQ(captured_log(), "");
}

TEST_F(SharedMemoryChannelTest, LogsCreationWithNameAndSize) {
    ::testing::internal::CaptureStdout();
    { SharedMemoryChannel channel(name_, kSize); }
    const std::string out = captured_log();
    EXPECT_NE(out.find("[info] Created shared memory: " + name_ + " (65536 bytes)"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace velto
