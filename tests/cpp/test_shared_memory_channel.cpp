// SharedMemoryChannel against real POSIX shared memory. Each test uses its own object name (the
// suite runs tests in parallel processes) and unlinks it afterwards; a second, independent mapping
// of the same object plays the reader in another process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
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
    ASSERT_TRUE(channel.mapped());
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
            ASSERT_TRUE(channel.mapped());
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
    for (std::size_t i = 65524; i < kSize; ++i) EXPECT_EQ(reader.bytes()[i], std::byte{0}) << i;
    EXPECT_EQ(channel.written(), 105u);
    channel.publish(many);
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
    EXPECT_FALSE(channel.mapped());
    channel.publish(batch(3));
    EXPECT_EQ(channel.written(), 0u);
    // Release never removes the name: a reader still finds the region.
    Reader reader(name_);
    EXPECT_TRUE(reader.ok());
}

// Each failure leaves the channel unmapped with one error line and the line saying why; it then
// counts nothing and
// releases and destroys without a further line. A name with a second slash cannot be created;
// a zero-length view cannot be mapped.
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
        EXPECT_FALSE(channel.mapped());
        channel.publish(batch(3));
        EXPECT_EQ(channel.written(), 0u);
        channel.release();
    }
    const std::string out = captured_log();
    ::shm_unlink(("/" + failure.name).c_str());
    EXPECT_NE(out.find("[error] " + failure.line), std::string::npos) << out;
    EXPECT_NE(out.find("[error] " + failure.cause + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Created shared memory"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedMemoryChannelFailure,
    ::testing::Values(FailureCase{"no/such/dir", kSize, "Failed to create shared memory: no/such/dir",
                                  "/dev/shm/no/such/dir: Invalid argument"},
                      [] {
                          const std::string name = unique_name();
                          return FailureCase{name, 0, "Failed to map shared memory: " + name,
                                             "/dev/shm/" + name + ": Invalid argument"};
                      }()));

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
