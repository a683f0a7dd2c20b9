#include "core/sensor_buffer.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "core/cpu_vendor.hpp"
#include "core/single_writer_counter.hpp"

namespace velto {

namespace {

constexpr std::size_t queued(std::uint64_t head, std::uint64_t tail) noexcept {
    return static_cast<std::size_t>((tail - head) & SensorBuffer::kIndexMask);
}

// x86 has `prefetchw`, which fetches a line in the exclusive state that a write needs, since
// about 2014; older processors may fault on it, so ask the processor before using it.
bool has_write_prefetch() noexcept {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PRFCHW) != 0;
#else
    return true;
#endif
}

// The far read fetch of push() asks for L2 only, which is what Intel's processors do with it.
// AMD's (and Hygon's, built on them) fill the first-level cache on every read prefetch whatever
// its hint, so there the lines fetched 80 KB ahead pass through a 32 KB first-level cache,
// evicting lines the near claim just fetched. On an AMD EPYC (Zen) pushes ran as fast or faster
// with the near claim alone, and each push issues ten or eleven fetch requests fewer.
bool far_read_fetch_pays() noexcept {
#if defined(__x86_64__)
    static const bool pays = [] {
        const std::string vendor = cpu_vendor();
        return vendor != "AuthenticAMD" && vendor != "HygonGenuine";
    }();
    return pays;
#else
    return true;
#endif
}

inline void prefetch_for_write(const char* line) noexcept {
#if defined(__x86_64__)
    // Written out because the compiler only emits it when built for such processors alone.
    asm volatile("prefetchw %0" : : "m"(*line));
#else
    __builtin_prefetch(line, 1);
#endif
}

// Calls `fetch` with the start of every cache line `slot` touches: slots are not line-aligned,
// so one may touch a line more than its size suggests.
template <typename Fetch>
inline void for_each_line(const SensorMessage& slot, Fetch&& fetch) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(&slot);
    for (auto line = start & ~(kCacheLine - 1); line < start + sizeof(SensorMessage);
         line += kCacheLine) {
        fetch(reinterpret_cast<const char*>(line));
    }
}

}  // namespace

// The ring is about 10 MB, and a producer and a consumer streaming through it walk all of it.
// On 4 KiB pages that is a TLB miss every few records on both sides; where the kernel grants huge
// pages on request (transparent huge pages in "madvise" mode, the common default), a few 2 MiB
// pages cover it instead. The block is sized and aligned to whole huge pages for that; without
// them it is plain memory. The value-initialisation puts every slot in the default record state.
SensorBuffer::Ring* SensorBuffer::allocate_ring() {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    constexpr std::size_t kBytes = (sizeof(Ring) + kHugePage - 1) / kHugePage * kHugePage;
#ifdef _WIN32
    void* block = ::_aligned_malloc(kBytes, kHugePage);  // the Windows C runtime's aligned_alloc
#else
    void* block = std::aligned_alloc(kHugePage, kBytes);
#endif
    if (block == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    ::madvise(block, kBytes, MADV_HUGEPAGE);  // only advice: refused, the ring works the same
#endif
    return new (block) Ring();
}

void SensorBuffer::RingDeleter::operator()(Ring* ring) const noexcept {
    ring->~Ring();
#ifdef _WIN32
    ::_aligned_free(ring);  // pairs with _aligned_malloc() in allocate_ring()
#else
    std::free(ring);
#endif
}

SensorBuffer::SensorBuffer(std::size_t /*capacity*/)
    : storage_(allocate_ring()),
      write_prefetch_(has_write_prefetch()),
      far_read_fetch_(far_read_fetch_pays()) {
    static_assert(alignof(Ring) == kCacheLine);
    static_assert(offsetof(Ring, head) == 0);
    static_assert(offsetof(Ring, tail) == kCacheLine);
    static_assert(offsetof(Ring, slots) == 2 * kCacheLine);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
}

SensorBuffer::~SensorBuffer() = default;

void SensorBuffer::keep_notes() {
    if (!notes_) notes_.reset(new PayloadNote[kSlotCount]());
}

std::span<const PayloadNote> SensorBuffer::notes_of(
    std::span<const SensorMessage> run) const noexcept {
    if (!notes_ || run.empty()) return {};
    const auto first = static_cast<std::size_t>(run.data() - storage_->slots);
    return {notes_.get() + first, run.size()};
}

bool SensorBuffer::push(const SensorMessage& msg, const PayloadNote* note) noexcept {
    // Counts attempts, dropped ones included; orders nothing. Pushes come one at a time, so a
    // plain increment is exact, and a locked add here would wait, on every push, for the last
    // push's tail store, whose line the consumer keeps reading.
    add_single_writer(total_pushed_);
    Ring& ring = *storage_;
    // Our own index: only this producer writes it.
    const auto tail = ring.tail.load(std::memory_order_relaxed);
    const auto next = (tail + 1) & kIndexMask;
    if (next == ring.head_cache) {
        // Read head before reusing a slot; pairs with the release store of head in drain_runs(),
        // so the consumer's copy out of that slot is complete before we overwrite it. A stale
        // head_cache only ever under-reports free slots, so slots it allows are safe to fill.
        ring.head_cache = ring.head.load(std::memory_order_acquire);
        if (next == ring.head_cache) {
            // Only a counter, written by the producer alone; orders nothing.
            add_single_writer(total_dropped_);
            return false;
        }
    }
    // The slots are 10 MB in all, so the slots ahead of tail were last touched a whole ring ago
    // and are no longer in this core's caches: fetch them now, so that fetching overlaps the
    // copies in between instead of stalling a later one. A read fetch only shares lines, so it
    // is safe whatever the slot holds; a slot's lines are claimed for writing only when it is
    // known to be free, since otherwise the consumer may still be copying out of it, and taking
    // its lines away would make it fetch them again.
    if (far_read_fetch_) {
        for_each_line(ring.slots[(tail + kFetchAhead) & kIndexMask], [](const char* line) {
            __builtin_prefetch(line, 0, 2);  // read, into L2
        });
    }
    const bool claim = write_prefetch_ && ((ring.head_cache - next) & kIndexMask) > kClaimAhead;
    for_each_line(ring.slots[(tail + kClaimAhead) & kIndexMask], [claim](const char* line) {
        if (claim) {
            prefetch_for_write(line);
        } else {
            __builtin_prefetch(line);
        }
    });
    std::memcpy(&ring.slots[tail], &msg, sizeof(SensorMessage));
    if (notes_) {
        // Only what the note holds is copied: a few values, not the whole fixed-size note.
        PayloadNote& kept = notes_[tail];
        kept.shape = note != nullptr ? note->shape : 0;
        if (kept.shape != 0) {
            const std::size_t count = std::min<std::size_t>(note->count, PayloadNote::kMaxValues);
            kept.count = static_cast<std::uint32_t>(count);
            std::memcpy(kept.text, note->text, count * sizeof(PayloadNote::Span));
            std::memcpy(kept.values, note->values, count * sizeof(double));
        }
    }
    // Publish the filled slot; pairs with the acquire loads of tail in drain_runs().
    ring.tail.store(next, std::memory_order_release);
    return true;
}

std::vector<SensorMessage> SensorBuffer::drain() {
    std::vector<SensorMessage> out;
    drain(out);
    return out;
}

std::size_t SensorBuffer::drain(std::vector<SensorMessage>& out) {
    // One allocation of the exact size: the call takes no more than is queued now, so the
    // vector never grows (and copies itself) halfway through.
    const std::size_t queued_now = size();
    out.reserve(out.size() + queued_now);
    return drain_runs([&out](std::span<const SensorMessage> run) {
        out.insert(out.end(), run.begin(), run.end());
    }, queued_now);
}

std::size_t SensorBuffer::size() const noexcept {
    // Snapshot of both indices; each acquire pairs with the other side's release store.
    const auto head = storage_->head.load(std::memory_order_acquire);
    const auto tail = storage_->tail.load(std::memory_order_acquire);
    return queued(head, tail);
}

bool SensorBuffer::empty() const noexcept { return size() == 0; }

std::uint64_t SensorBuffer::total_pushed() const noexcept {
    // Counter snapshot; orders nothing.
    return total_pushed_.load(std::memory_order_relaxed);
}

std::uint64_t SensorBuffer::total_dropped() const noexcept {
    // Counter snapshot; orders nothing.
    return total_dropped_.load(std::memory_order_relaxed);
}

}  // namespace velto
