// A second process for the Windows region tests: opens the named region by its name, takes one
// consistent batch (the sequence number even and unchanged across the copy) and prints it on
// standard output as "count=N sequence=S pid=P", then one "record <source_id> <payload>" line per
// record. Exit 0 with a batch, 2 with a one-line reason on standard error.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/shared_memory_channel.hpp"

namespace {

using velto::SharedMemoryChannel;

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "%s %s: Windows error %lu\n", what, name,
                 static_cast<unsigned long>(::GetLastError()));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velto_region_reader NAME\n");
        return 2;
    }
    const char* name = argv[1];
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr) return fail("cannot open region", name);
    const auto* view = static_cast<const std::byte*>(
        ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, SharedMemoryChannel::kDefaultSize));
    if (view == nullptr) {
        const int status = fail("cannot map region", name);
        ::CloseHandle(mapping);
        return status;
    }
    std::vector<std::byte> image(SharedMemoryChannel::kDefaultSize);
    std::atomic_ref<std::uint64_t> sequence(*reinterpret_cast<std::uint64_t*>(
        const_cast<std::byte*>(view) + SharedMemoryChannel::kSequenceOffset));
    std::uint64_t before = 0;
    bool consistent = false;
    for (int attempt = 0; attempt < 1000 && !consistent; ++attempt) {
        // Pairs with the writer's release store of the even number after the batch.
        before = sequence.load(std::memory_order_acquire);
        std::memcpy(image.data(), view, image.size());
        // The copy before the second load: pairs with the writer's release fence after its odd
        // number, so a batch begun during the copy shows as a changed number.
        std::atomic_thread_fence(std::memory_order_acquire);
        consistent = before % 2 == 0 && sequence.load(std::memory_order_relaxed) == before;
        if (!consistent) ::Sleep(1);
    }
    ::UnmapViewOfFile(view);
    ::CloseHandle(mapping);
    if (!consistent) {
        std::fprintf(stderr, "region %s busy\n", name);
        return 2;
    }
    std::uint32_t count = 0;
    std::int32_t pid = 0;
    std::memcpy(&count, image.data() + SharedMemoryChannel::kCountOffset, sizeof count);
    std::memcpy(&pid, image.data() + SharedMemoryChannel::kPidOffset, sizeof pid);
    std::printf("count=%u sequence=%llu pid=%d\n", count, static_cast<unsigned long long>(before),
                pid);
    const std::size_t shown = count < SharedMemoryChannel::kDefaultMaxRecords
                                  ? count
                                  : SharedMemoryChannel::kDefaultMaxRecords;
    for (std::size_t i = 0; i < shown; ++i) {
        velto::SensorMessage record{};
        std::memcpy(&record,
                    image.data() + SharedMemoryChannel::kRecordsOffset +
                        i * SharedMemoryChannel::kRecordSize,
                    sizeof record);
        const std::size_t size = record.payload_size < sizeof record.payload
                                     ? record.payload_size
                                     : sizeof record.payload;
        record.source_id[sizeof record.source_id - 1] = '\0';
        std::printf("record %s %.*s\n", record.source_id, static_cast<int>(size),
                    reinterpret_cast<const char*>(record.payload));
    }
    return 0;
}
