// Fixed-capacity lock-free single-producer/single-consumer ring of SensorMessage slots.
// One thread pushes at a time (several producers serialise themselves on their side) and one
// thread drains at a time; the two may run concurrently without locks. A full ring drops the
// newest record and counts it. Owned by the runtime, or by Python when created directly.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/payload_note.hpp"
#include "core/sensor_message.hpp"

namespace velto {

constexpr std::size_t kCacheLine = 64;

class SensorBuffer {
public:
    static constexpr std::size_t kSlotCount = 16384;
    static constexpr std::uint64_t kIndexMask = kSlotCount - 1;
    static_assert((kSlotCount & (kSlotCount - 1)) == 0, "slot count must be a power of two");

    /// `capacity` is accepted for interface compatibility and ignored: the ring always has
    /// kSlotCount slots and holds at most kSlotCount - 1 records.
    explicit SensorBuffer(std::size_t capacity = kSlotCount);
    ~SensorBuffer();
    SensorBuffer(const SensorBuffer&) = delete;
    SensorBuffer& operator=(const SensorBuffer&) = delete;

    /// Producer side. Copies `msg` into the ring; false when the ring was full and it was dropped.
    bool push(const SensorMessage& msg) noexcept { return push(msg, nullptr); }
    /// Same, keeping `note` (may be null: no note) beside the record when the ring keeps notes.
    bool push(const SensorMessage& msg, const PayloadNote* note) noexcept;

    /// Makes the ring keep a PayloadNote beside every slot (about 3.4 MB more). Called before the
    /// first push, while no other thread uses the ring.
    void keep_notes();
    /// Consumer side, inside a drain_runs() sink: the notes of the run's records (same length and
    /// order), or an empty span when the ring keeps none.
    std::span<const PayloadNote> notes_of(std::span<const SensorMessage> run) const noexcept;

    /// Most records one drain call takes: one ring's worth, all a full ring holds. A call takes
    /// the records queued when it starts; records pushed while it runs wait for the next call,
    /// so a producer that never pauses cannot make a call run, or its result grow, without end.
    static constexpr std::size_t kMaxDrain = kSlotCount - 1;

    /// Consumer side. Removes the records queued when the call starts, oldest first.
    std::vector<SensorMessage> drain();
    /// Same, appending to `out`; returns the number of records appended (at most kMaxDrain).
    std::size_t drain(std::vector<SensorMessage>& out);
    /// Same, handing each contiguous run of queued slots to `sink` before the slots are given
    /// back to the producer; the records a throwing sink was given stay queued.
    template <typename Sink>
    std::size_t drain_runs(Sink&& sink) {
        return drain_runs(std::forward<Sink>(sink), kMaxDrain);
    }

    /// Same, taking at most `limit` of the records queued when the call starts.
    template <typename Sink>
    std::size_t drain_runs(Sink&& sink, std::size_t limit);

    /// Snapshots: may be stale by the time they return when another thread pushes or drains.
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    std::uint64_t total_pushed() const noexcept;
    std::uint64_t total_dropped() const noexcept;

private:
    // One aligned heap block: the consumer's index, the producer's index, then the slots. Each
    // index owns a whole cache line so the producer's and the consumer's stores never share one.
    struct Ring {
        alignas(kCacheLine) std::atomic<std::uint64_t> head{0};  // written by the consumer only
        alignas(kCacheLine) std::atomic<std::uint64_t> tail{0};  // written by the producer only
        // The producer's last view of head, on the producer's own line: head is only reloaded
        // when this stale view says the ring is full, so pushes rarely touch the consumer's line.
        std::uint64_t head_cache = 0;
        alignas(kCacheLine) SensorMessage slots[kSlotCount];
    };

    // Records handed back per head update: small enough that a producer streaming into a nearly
    // full ring gets slots back soon, large enough that the index line rarely moves.
    static constexpr std::uint64_t kDrainChunk = 256;
    // A push fetches the slots ahead of tail in two steps: kFetchAhead slots ahead (about 80 KB)
    // it asks for a slot's lines to be read into this core's L2 cache, and kClaimAhead slots
    // ahead (about 5 KB) for the exclusive state a write needs, which by then comes from L2
    // rather than from L3 or memory. Streaming to a consumer thread, this beat a single request
    // at any one distance by about a fifth.
    static constexpr std::uint64_t kFetchAhead = 128;
    static constexpr std::uint64_t kClaimAhead = 8;

    // Ring storage comes from allocate_ring() and goes back through this.
    struct RingDeleter {
        void operator()(Ring* ring) const noexcept;
    };
    static Ring* allocate_ring();

    std::unique_ptr<Ring, RingDeleter> storage_;
    // One note per slot, same index, written and published with the slot; null unless kept.
    std::unique_ptr<PayloadNote[]> notes_;
    // Whether push() may fetch the lines of a slot ahead ready for writing.
    const bool write_prefetch_;
    // Whether push() fetches the slot kFetchAhead ahead too, decided from the processor once.
    const bool far_read_fetch_;
    // The counters are written on every push: keep them off the line holding storage_, which
    // the consumer reads on every drain.
    alignas(kCacheLine) std::atomic<std::uint64_t> total_pushed_{0};
    std::atomic<std::uint64_t> total_dropped_{0};
};

// The drain works in runs rather than record by record: it loads tail once, hands every slot up
// to it to the sink (in chunks of kDrainChunk) and publishes head once per chunk. Touching both
// index lines for every record made them bounce between the producer's and the consumer's cores
// on each record, which cut streaming throughput by an order of magnitude.
template <typename Sink>
std::size_t SensorBuffer::drain_runs(Sink&& sink, std::size_t limit) {
    Ring& ring = *storage_;
    // Our own index: only this consumer writes it.
    auto head = ring.head.load(std::memory_order_relaxed);
    // Read tail before the slots it publishes; pairs with the release store of tail in push().
    const auto tail = ring.tail.load(std::memory_order_acquire);
    const std::size_t taken = std::min(static_cast<std::size_t>((tail - head) & kIndexMask), limit);
    std::size_t left = taken;
    while (left > 0) {
        // A contiguous stretch: up to the tail we saw, the end of the slot array, the chunk
        // bound or what is left of the call's share, whichever comes first.
        const auto end = tail > head ? tail : kSlotCount;
        const auto count =
            std::min(static_cast<std::size_t>(std::min(end - head, kDrainChunk)), left);
        sink(std::span<const SensorMessage>(ring.slots + head, count));
        head = (head + count) & kIndexMask;
        left -= count;
        // Hand the slots back only after the sink copied them; pairs with the acquire load
        // of head in push().
        ring.head.store(head, std::memory_order_release);
    }
    return taken;
}

}  // namespace velto
