// What one drain's mirror costs: SharedMemoryChannel::publish (three pwrite calls framing the batch
// with a sequence number) against the baseline of copying the same count and records into a
// shared mapping of a region of the same size, as the channel did before. Prints the median of
// several rounds for batches of 1, 10 and 105 records and the ratio of the two.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/shared_memory_channel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 15;
constexpr int kPublishes = 2000;

template <typename Body>
double median_ns_per_call(Body body) {
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < kPublishes; ++i) body();
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        rounds.push_back(took.count() / kPublishes);
    }
    std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
    return rounds[kRounds / 2];
}

}  // namespace

int main() {
    using velto::SensorMessage;
    using velto::SharedMemoryChannel;
    const std::string name = "velto_bench_" + std::to_string(::getpid());
    const std::string mapped_name = name + "_mapped";
    std::vector<SensorMessage> batch(SharedMemoryChannel::kDefaultMaxRecords);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].set_source_id("bench");
        batch[i].set_protocol("serial");
        batch[i].timestamp = static_cast<double>(i);
    }

    const int fd = ::shm_open(("/" + mapped_name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ::ftruncate(fd, SharedMemoryChannel::kDefaultSize) != 0) {
        std::perror("shm_open");
        return 1;
    }
    void* view = ::mmap(nullptr, SharedMemoryChannel::kDefaultSize, PROT_READ | PROT_WRITE,
                        MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* bytes = static_cast<std::byte*>(view);

    {
        SharedMemoryChannel channel(name, SharedMemoryChannel::kDefaultSize);
        std::printf("%-8s  %14s  %14s  %6s\n", "records", "mapped ns", "pwrite ns", "ratio");
        for (const std::size_t count : {std::size_t{1}, std::size_t{10}, std::size_t{105}}) {
            const std::span<const SensorMessage> part(batch.data(), count);
            const double mapped = median_ns_per_call([&] {
                const auto count32 = static_cast<std::uint32_t>(count);
                std::memcpy(bytes, &count32, sizeof(count32));
                std::memcpy(bytes + SharedMemoryChannel::kRecordsOffset, part.data(),
                            count * sizeof(SensorMessage));
            });
            const double written = median_ns_per_call([&] { channel.publish(part); });
            std::printf("%-8zu  %14.0f  %14.0f  %6.2f\n", count, mapped, written,
                        written / mapped);
        }
    }
    ::munmap(view, SharedMemoryChannel::kDefaultSize);
    ::close(fd);
    ::shm_unlink(("/" + mapped_name).c_str());
    ::shm_unlink(("/" + name).c_str());
    return 0;
}
