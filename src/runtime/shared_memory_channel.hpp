// The runtime's named shared-memory region: the latest drained batch, mirrored for readers in
// other processes. Owned by one VeltoRuntime; every call comes from the runtime's (Python) thread.
// The region is a POSIX shared-memory object, created by the first runtime that opens it and never
// unlinked by any: like a file it outlives the runtimes, so readers keep finding it by name. Only
// an object of this user, private to it, is ever written (see the constructor). Each batch is
// framed by a sequence number that is odd while the batch is being written, so a reader can tell
// a complete batch from one it caught half-way. Runtimes that share the region write it in turn
// (an open file description lock), so each batch, and each zero fill, is framed whole.
#pragma once

#ifdef _WIN32
#include "runtime/shared_memory_channel_win.hpp"
#else

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/sensor_message.hpp"
#include "core/unique_fd.hpp"
#include "runtime/shared_memory_layout.hpp"

namespace velto {

class SharedMemoryChannel : public SharedMemoryLayout {
public:
    // The layout and name_problem() come from SharedMemoryLayout; the writer id is this
    // system's process id.
    static_assert(sizeof(pid_t) == kPidSize);

    /// A channel without a region: publishes nothing and logs nothing.
    SharedMemoryChannel() noexcept;
    /// Creates "/<name>" exclusively (mode 0600), or opens an existing one when it is a regular
    /// file of this user that no one else may read or write, and zero-fills `size` bytes of it:
    /// a new object whole, an existing one's count and records framed like a batch, so that a
    /// reader never takes the zeros for the batch they replace.
    /// Never throws for a resource failure: it logs two lines (what failed, then why) and leaves
    /// the channel without a region.
    SharedMemoryChannel(std::string name, std::size_t size);
    ~SharedMemoryChannel();
    SharedMemoryChannel(const SharedMemoryChannel&) = delete;
    SharedMemoryChannel& operator=(const SharedMemoryChannel&) = delete;

    /// Writes the trailer with an odd sequence number, then min(batch size, max_records()) as the
    /// count and that many records from the front of `batch`, then the next (even) sequence
    /// number; slots past the count keep what they held. Does nothing without a region, and in a
    /// child process made by fork(): the region's writer is the process that opened it.
    void publish(std::span<const SensorMessage> batch) noexcept;
    /// Closes the descriptor. Safe in any state and more than once.
    void release() noexcept;

    const std::string& name() const noexcept { return name_; }
    std::size_t size() const noexcept { return size_; }
    /// True while the region can be written: opened, checked and zero-filled, not yet released.
    bool available() const noexcept { return static_cast<bool>(region_); }
    std::size_t max_records() const noexcept { return max_records_; }
    /// Running total of records copied in by publish(); never reset.
    std::uint64_t written() const noexcept { return written_; }
    /// The sequence number of the last complete batch this channel wrote; 0 before the first.
    std::uint64_t sequence() const noexcept { return sequence_; }

private:
    /// Opens or creates the object, telling which in `created`; on failure returns -1 with the
    /// cause in `why`.
    int open_owned(std::string& why, bool& created) const;
    /// Zero-fills a new object whole, or the count and records of an existing one as a batch
    /// (see begin_batch()); on failure returns false with the cause in `why`.
    bool zero_fill(std::string& why, bool created);
    /// Writes this process's id and the next odd sequence number into the trailer; returns that
    /// number and the even one that ends the batch, or {0, 0} with errno set on failure.
    std::pair<std::uint64_t, std::uint64_t> begin_batch() noexcept;
    /// Writes the even sequence number that marks the batch complete.
    bool end_batch(std::uint64_t end) noexcept;
    bool write_at(std::span<const std::span<const std::byte>> parts, std::size_t offset) noexcept;
    void write_failed(int error) noexcept;

    std::string name_;
    std::size_t size_ = 0;
    std::size_t max_records_ = 0;
    std::size_t trailer_offset_ = 0;
    UniqueFd region_;
    pid_t writer_pid_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t sequence_ = 0;
    bool failing_ = false;  // the last publish failed and said so; the next failure stays quiet
};

}  // namespace velto

#endif  // _WIN32
