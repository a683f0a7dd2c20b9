// The runtime's named shared-memory region: the latest drained batch, mirrored for readers in
// other processes. Owned by one VeltoRuntime; every call comes from the runtime's (Python) thread.
// The region is a POSIX shared-memory object, created by the first runtime that opens it and never
// unlinked by any: like a file it outlives the runtimes, so readers keep finding it by name.
// Readers get no lock or sequence number: a batch is the count, then the records behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/sensor_message.hpp"

namespace velto {

class SharedMemoryChannel {
public:
    // Region layout, in bytes from the start of the view, integers in native byte order. Records
    // start at 4 + 624 * i, 4 bytes past an 8-byte boundary: always copied as plain bytes.
    static constexpr const char* kDefaultName = "velto_shm";
    static constexpr std::size_t kDefaultSize = 65536;
    static constexpr std::size_t kCountOffset = 0;
    static constexpr std::size_t kCountSize = sizeof(std::uint32_t);
    static constexpr std::size_t kRecordsOffset = kCountOffset + kCountSize;
    static constexpr std::size_t kRecordSize = sizeof(SensorMessage);
    static constexpr std::size_t kDefaultMaxRecords = (kDefaultSize - kRecordsOffset) / kRecordSize;
    static_assert(kRecordsOffset == 4);
    static_assert(kRecordSize == 624);
    static_assert(kDefaultMaxRecords == 105);
    static_assert(kRecordsOffset + kDefaultMaxRecords * kRecordSize == 65524,
                  "the last 12 bytes stay as the zero fill left them");

    /// Creates or opens "/<name>" (read-write, mode 0600 when new), grows it to `size` bytes when
    /// it is smaller, maps `size` bytes shared and zero-fills them. Never throws for a resource
    /// failure: it logs and leaves the channel unmapped.
    SharedMemoryChannel(std::string name, std::size_t size);
    ~SharedMemoryChannel();
    SharedMemoryChannel(const SharedMemoryChannel&) = delete;
    SharedMemoryChannel& operator=(const SharedMemoryChannel&) = delete;

    /// Writes min(batch size, max_records()) as the count, then that many records from the front
    /// of `batch`; slots past the count keep what they held. Does nothing when unmapped.
    void publish(std::span<const SensorMessage> batch) noexcept;
    /// Unmaps the view, then closes the descriptor. Safe in any state and more than once.
    void release() noexcept;

    const std::string& name() const noexcept { return name_; }
    std::size_t size() const noexcept { return size_; }
    bool mapped() const noexcept { return view_ != nullptr; }
    std::size_t max_records() const noexcept { return max_records_; }
    /// Running total of records copied in by publish(); never reset.
    std::uint64_t written() const noexcept { return written_; }

private:
    /// The line after each failure: the object's path, the reason and what to do.
    void log_failure_cause(int error) const;
    // Closes a descriptor exactly once.
    class Descriptor {
    public:
        Descriptor() noexcept = default;
        ~Descriptor() { reset(); }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int get() const noexcept { return fd_; }
        explicit operator bool() const noexcept { return fd_ >= 0; }
        /// Closes the descriptor held, if any, then holds `fd`.
        void reset(int fd = -1) noexcept;

    private:
        int fd_ = -1;
    };

    // Unmaps a view of a known length.
    struct Unmapper {
        std::size_t length = 0;
        void operator()(std::byte* view) const noexcept;
    };

    std::string name_;
    std::size_t size_;
    std::size_t max_records_;
    std::unique_ptr<std::byte, Unmapper> view_;
    std::uint64_t written_ = 0;
    Descriptor mapping_;
};

}  // namespace velto
