#include "runtime/shared_memory_channel.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/windows_error.hpp"

namespace velto {

// The region is written through a mapped view, where the Linux channel writes with pwrite(): a
// mapping backed by the paging file has a fixed size that no other process can shrink, so a
// store into the view cannot fault the way a store into a truncated POSIX object would.

SharedMemoryChannel::SharedMemoryChannel() noexcept = default;

SharedMemoryChannel::SharedMemoryChannel(std::string name, std::size_t size)
    : name_(std::move(name)),
      size_(size),
      max_records_(size >= kRecordsOffset + kTrailerSize
                       ? (size - kRecordsOffset - kTrailerSize) / kRecordSize
                       : 0),
      trailer_offset_(size >= kTrailerSize ? size - kTrailerSize : 0),
      writer_pid_(::GetCurrentProcessId()) {
    std::string why = name_problem(name_);
    if (why.empty() && size_ < kRecordsOffset + kTrailerSize) {
        why = fmt::format("{} bytes cannot hold the count and the trailer", size_);
    }
    if (!why.empty()) {
        spdlog::error("Failed to create shared memory: {}", name_);
        spdlog::error("{}: {}", name_, why);
        return;
    }
    // Backed by the paging file (no file handle), default security (this user's processes in
    // this session), read and write. An existing mapping of the name is opened instead: every
    // runtime of the session shares one region, as on Linux. Its size is the creator's, and a
    // view of `size` bytes is refused below when it is smaller.
    const auto size64 = static_cast<std::uint64_t>(size_);
    // Acquires the mapping handle; closed by mapping_.reset() in release() or the destructor.
    mapping_.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(size64 >> 32),
                                        static_cast<DWORD>(size64 & 0xFFFFFFFFu), name_.c_str()));
    if (mapping_.get() == nullptr) {  // CreateFileMappingA's failure value is NULL
        const DWORD error = ::GetLastError();
        spdlog::error("Failed to create shared memory: {}", name_);
        spdlog::error("{}: {}", name_, detail::windows_error_text(error));
        mapping_.reset();
        return;
    }
    // Maps the view; unmapped by release().
    view_ = static_cast<std::byte*>(::MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, size_));
    if (view_ == nullptr) {
        const DWORD error = ::GetLastError();
        spdlog::error("Failed to map shared memory: {}", name_);
        spdlog::error("{}: {}", name_, detail::windows_error_text(error));
        mapping_.reset();
        return;
    }
    std::memset(view_, 0, size_);
    spdlog::info("Created shared memory: {} ({} bytes)", name_, size_);
}

SharedMemoryChannel::~SharedMemoryChannel() { release(); }

void SharedMemoryChannel::publish(std::span<const SensorMessage> batch) noexcept {
    if (view_ == nullptr || max_records_ == 0) return;
    const std::size_t count = std::min(batch.size(), max_records_);
    const auto count32 = static_cast<std::uint32_t>(count);
    // The sequence number sits on an 8-byte boundary of the view (static_assert above), so it is
    // one atomic 8-byte word that readers in other processes load as such.
    std::atomic_ref<std::uint64_t> sequence(
        *reinterpret_cast<std::uint64_t*>(view_ + trailer_offset_ + kPidSize));

    // The next odd number above both what the region holds (another runtime may have written
    // since) and what this channel wrote last: readers see the numbers only grow. Relaxed: the
    // value only picks the number, it orders nothing.
    std::uint64_t begin = std::max(sequence.load(std::memory_order_relaxed), sequence_) + 1;
    begin += 1 - (begin & 1);
    const std::uint64_t end = begin + 1;

    std::memcpy(view_ + trailer_offset_, &writer_pid_, kPidSize);
    sequence.store(begin, std::memory_order_relaxed);
    // The odd number before the first byte of the batch: pairs with the reader's acquire load of
    // the sequence number after its copy, which then sees the odd (or a later) number.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(view_ + kCountOffset, &count32, kCountSize);
    if (count > 0) std::memcpy(view_ + kRecordsOffset, batch.data(), count * kRecordSize);
    // The last byte of the batch before the even number: pairs with the reader's acquire load
    // of the sequence number before its copy.
    sequence.store(end, std::memory_order_release);
    sequence_ = end;
    written_ += count;
}

void SharedMemoryChannel::release() noexcept {
    if (view_ != nullptr) {
        // Pairs with MapViewOfFile() in the constructor.
        ::UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    mapping_.reset();
}

}  // namespace velto
