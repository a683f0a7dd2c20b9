// The runtime's named shared-memory region on Windows: the latest drained batch, mirrored for
// readers in other processes, with the same layout, sequence number and writer id as on Linux.
// Owned by one VeltoRuntime; every call comes from the runtime's (Python) thread. The region is a
// named mapping backed by the paging file in this session's namespace (Local\<name>): the first
// runtime creates it, later ones open the same one, and it vanishes with its last handle, so a
// reader finds it only while a runtime (or another reader) holds it. Each batch is framed by a
// sequence number that is odd while the batch is being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <windows.h>

#include "core/sensor_message.hpp"
#include "core/unique_handle.hpp"
#include "runtime/shared_memory_layout.hpp"

namespace velto {

class SharedMemoryChannel : public SharedMemoryLayout {
public:
    // The layout and name_problem() come from SharedMemoryLayout; the writer id is this
    // system's process id.
    static_assert(sizeof(DWORD) == kPidSize, "the writer id is a Windows process id");

    /// A channel without a region: publishes nothing and logs nothing.
    SharedMemoryChannel() noexcept;
    /// Creates the named mapping of `size` bytes, or opens the existing one of that name, maps
    /// all of it and zero-fills it. Never throws for a resource failure: it logs two lines (what
    /// failed, then why) and leaves the channel without a region.
    SharedMemoryChannel(std::string name, std::size_t size);
    ~SharedMemoryChannel();
    SharedMemoryChannel(const SharedMemoryChannel&) = delete;
    SharedMemoryChannel& operator=(const SharedMemoryChannel&) = delete;

    /// Writes the trailer with an odd sequence number, then min(batch size, max_records()) as the
    /// count and that many records from the front of `batch`, then the next (even) sequence
    /// number; slots past the count keep what they held. Does nothing without a region.
    void publish(std::span<const SensorMessage> batch) noexcept;
    /// Unmaps the view, then closes the mapping. Safe in any state and more than once.
    void release() noexcept;

    const std::string& name() const noexcept { return name_; }
    std::size_t size() const noexcept { return size_; }
    /// True while the region can be written: mapped and zero-filled, not yet released.
    bool available() const noexcept { return view_ != nullptr; }
    std::size_t max_records() const noexcept { return max_records_; }
    /// Running total of records copied in by publish(); never reset.
    std::uint64_t written() const noexcept { return written_; }
    /// The sequence number of the last complete batch this channel wrote; 0 before the first.
    std::uint64_t sequence() const noexcept { return sequence_; }

private:
    std::string name_;
    std::size_t size_ = 0;
    std::size_t max_records_ = 0;
    std::size_t trailer_offset_ = 0;
    std::byte* view_ = nullptr;  // the mapped view; unmapped by release()
    detail::UniqueHandle mapping_;
    std::uint32_t writer_pid_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t sequence_ = 0;
};

}  // namespace velto
