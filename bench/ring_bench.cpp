// Ring benchmark: SensorBuffer against a plain memcpy of the same records and against the SPSC
// queues a C++ user would reach for, on the same 624-byte record, all measured in one run so the
// ratios hold on a shared, noisy machine. Prints a table; asserts nothing about speed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cpuid.h>
#include <immintrin.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <readerwriterqueue/readerwriterqueue.h>

#include "bench_stats.hpp"
#include "core/cpu_vendor.hpp"
#include "core/sensor_buffer.hpp"

namespace {

using velto::SensorBuffer;
using velto::SensorMessage;
using velto::bench::median;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = SensorBuffer::kSlotCount - 1;  // what one ring holds
constexpr int kRounds = 25;
constexpr std::uint64_t kStreamRecords = 4'000'000;
constexpr int kStreamRounds = 5;
// Every streaming consumer copies what it takes into the same batch buffer, at most this many
// records at a time (the ring's drain hands over runs of at most 256 as well), then checks them.
constexpr std::size_t kConsumerBatch = 256;

// Keeps the optimiser from dropping work whose result is never read.
void keep(const void* data) { asm volatile("" : : "g"(data) : "memory"); }

double ns_since(Clock::time_point start) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

SensorMessage make_message() {
    SensorMessage msg;
    msg.set_source_id("bench");
    msg.set_protocol("mock");
    for (std::size_t i = 0; i < SensorMessage::kPayloadCapacity; ++i) {
        msg.payload[i] = static_cast<std::uint8_t>(i);
    }
    msg.payload_size = 64;
    return msg;
}

struct PushDrain {
    double push_ns;   // per record
    double drain_ns;  // per record
};

// Runs one push-a-batch-then-drain-it scenario kRounds times; medians per record.
PushDrain measure(const std::function<void()>& push_batch, const std::function<void()>& drain) {
    std::vector<double> pushes, drains;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        push_batch();
        pushes.push_back(ns_since(start) / kBatch);
        start = Clock::now();
        drain();
        drains.push_back(ns_since(start) / kBatch);
    }
    return {median(pushes), median(drains)};
}

// A producer facing a full queue, or a consumer facing an empty one, pauses between attempts (as
// any production spin-wait does), so it neither starves a sibling hyper-thread nor keeps pulling
// the other side's index line over while that side works.
inline void spin_pause() { _mm_pause(); }

// A producer thread streams kStreamRecords records with sequence numbers in `timestamp` through
// `push` (which spins until accepted) while the calling thread consumes with `consume`, which
// returns how many records it took and checks their order; `queued` is the queue's size.
// Returns records per second.
double stream(const std::function<void(const SensorMessage&)>& push,
              const std::function<std::size_t(std::uint64_t&)>& consume,
              const std::function<std::size_t()>& queued, std::size_t refill) {
    const auto start = Clock::now();
    std::thread producer([&] {
        SensorMessage msg = make_message();
        for (std::uint64_t seq = 0; seq < kStreamRecords; ++seq) {
            msg.timestamp = static_cast<double>(seq);
            push(msg);
        }
    });
    std::uint64_t expected = 0;
    while (expected < kStreamRecords) {
        if (consume(expected) != 0) continue;
        // Found empty: with `refill`, wait until that many records are queued again (or the
        // stream's end), like a consumer that takes large batches now and then.
        const auto wanted = std::min<std::uint64_t>(refill, kStreamRecords - expected);
        while (refill > 0 && queued() < wanted) {
            spin_pause();
        }
        spin_pause();
    }
    producer.join();
    return static_cast<double>(kStreamRecords) / (ns_since(start) * 1e-9);
}

void check_sequence(const SensorMessage& msg, std::uint64_t& expected) {
    if (msg.timestamp != static_cast<double>(expected)) {
        std::fprintf(stderr, "out of order: got %.0f, expected %llu\n", msg.timestamp,
                     static_cast<unsigned long long>(expected));
        std::abort();
    }
    ++expected;
}

// Several producer threads share one ring the way the drivers of one runtime do: a mutex held
// around the push alone. Returns records per second delivered to the single consumer.
double stream_serialised(int producers) {
    auto buffer = std::make_unique<SensorBuffer>();
    std::mutex push_mutex;
    const std::uint64_t per_producer = kStreamRecords / static_cast<std::uint64_t>(producers);
    const std::uint64_t total = per_producer * static_cast<std::uint64_t>(producers);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            const SensorMessage msg = make_message();
            for (std::uint64_t i = 0; i < per_producer; ++i) {
                for (;;) {
                    std::lock_guard lock(push_mutex);
                    if (buffer->push(msg)) break;
                }
            }
        });
    }
    std::vector<SensorMessage> sink(SensorBuffer::kSlotCount);
    std::uint64_t received = 0;
    while (received < total) {
        received += buffer->drain_runs([&](std::span<const SensorMessage> run) {
            std::memcpy(sink.data(), run.data(), run.size_bytes());
            keep(sink.data());
        });
    }
    for (auto& thread : threads) thread.join();
    return static_cast<double>(total) / (ns_since(start) * 1e-9);
}

// The processor's vendor, family and model, as the ring's fetch-ahead is chosen from them.
void print_cpu() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned family = ((eax >> 8) & 0xf) + (((eax >> 8) & 0xf) == 0xf ? (eax >> 20) & 0xff : 0);
    const unsigned model = ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4);
    std::printf("CPU: %s family %u model %u\n", velto::cpu_vendor().c_str(), family, model);
}

void row(const char* name, double value, const char* unit, double ratio, const char* against) {
    std::printf("%-52s %12.2f %-10s %6.2f x %s\n", name, value, unit, ratio, against);
}

}  // namespace

struct StreamRates {
    double ring = 0;
    double fresh = 0;  // the ring through drain(), a new vector per call
    double boost = 0;
    double rwq = 0;
    // The peers through the same kind of call: a fresh vector each call, holding what was queued.
    double boost_fresh = 0;
    double rwq_fresh = 0;
    double best_peer() const { return std::max(boost, rwq); }
    double best_fresh_peer() const { return std::max(boost_fresh, rwq_fresh); }
};

// (d) One producer thread streaming to one consumer thread through each queue. The host's speed
// drifts within seconds, so the three queues take turns, kStreamRounds times, and each reports the
// median of its rounds.
StreamRates stream_all(std::size_t refill) {
    std::vector<SensorMessage> sink(kConsumerBatch);
    auto stream_buffer = std::make_unique<SensorBuffer>();
    const auto push_ring = [&](const SensorMessage& m) {
        while (!stream_buffer->push(m)) spin_pause();
    };
    const auto ring = [&] {
        return stream(
            push_ring,
            [&](std::uint64_t& expected) {
                // Copy each run (at most kDrainChunk records) out, then check it. A drain into
                // one growing vector would never end while the producer keeps the ring busy.
                return stream_buffer->drain_runs([&](std::span<const SensorMessage> run) {
                    std::memcpy(sink.data(), run.data(), run.size_bytes());
                    for (std::size_t i = 0; i < run.size(); ++i) check_sequence(sink[i], expected);
                });
            },
            [&] { return stream_buffer->size(); }, refill);
    };
    // What a C++ user writes: drain() into a fresh vector each call, then look at the records.
    const auto fresh = [&] {
        return stream(
            push_ring,
            [&](std::uint64_t& expected) {
                const std::vector<SensorMessage> batch = stream_buffer->drain();
                for (const auto& msg : batch) check_sequence(msg, expected);
                return batch.size();
            },
            [&] { return stream_buffer->size(); }, refill);
    };
    auto stream_boost = std::make_unique<
        boost::lockfree::spsc_queue<SensorMessage, boost::lockfree::capacity<SensorBuffer::kSlotCount>>>();
    const auto push_boost = [&](const SensorMessage& m) {
        while (!stream_boost->push(m)) spin_pause();
    };
    const auto boost = [&] {
        return stream(
            push_boost,
            [&](std::uint64_t& expected) {
                const auto n = stream_boost->pop(sink.data(), kConsumerBatch);
                for (std::size_t i = 0; i < n; ++i) check_sequence(sink[i], expected);
                return n;
            },
            [&] { return stream_boost->read_available(); }, refill);
    };
    moodycamel::ReaderWriterQueue<SensorMessage> stream_rwq(SensorBuffer::kSlotCount);
    const auto push_rwq = [&](const SensorMessage& m) {
        while (!stream_rwq.try_enqueue(m)) spin_pause();
    };
    const auto rwq = [&] {
        return stream(
            push_rwq,
            [&](std::uint64_t& expected) {
                std::size_t n = 0;
                while (n < kConsumerBatch && stream_rwq.try_dequeue(sink[n])) ++n;
                for (std::size_t i = 0; i < n; ++i) check_sequence(sink[i], expected);
                return n;
            },
            [&] { return stream_rwq.size_approx(); }, refill);
    };
    // What a C++ user of each peer writes for a fresh batch: a vector sized for what is queued,
    // filled by the queue's own bulk call or dequeue loop.
    const auto boost_fresh = [&] {
        return stream(
            push_boost,
            [&](std::uint64_t& expected) {
                std::vector<SensorMessage> batch;
                batch.reserve(stream_boost->read_available());
                stream_boost->consume_all([&](const SensorMessage& m) { batch.push_back(m); });
                for (const auto& msg : batch) check_sequence(msg, expected);
                return batch.size();
            },
            [&] { return stream_boost->read_available(); }, refill);
    };
    const auto rwq_fresh = [&] {
        return stream(
            push_rwq,
            [&](std::uint64_t& expected) {
                std::vector<SensorMessage> batch;
                const std::size_t queued = stream_rwq.size_approx();
                batch.reserve(queued);
                while (batch.size() < queued) {
                    const SensorMessage* front = stream_rwq.peek();
                    if (front == nullptr) break;
                    batch.push_back(*front);
                    stream_rwq.pop();
                }
                for (const auto& msg : batch) check_sequence(msg, expected);
                return batch.size();
            },
            [&] { return stream_rwq.size_approx(); }, refill);
    };
    std::vector<double> ring_rates, fresh_rates, boost_rates, rwq_rates, boost_fresh_rates,
        rwq_fresh_rates;
    for (int round = 0; round < kStreamRounds; ++round) {
        ring_rates.push_back(ring());
        fresh_rates.push_back(fresh());
        boost_rates.push_back(boost());
        rwq_rates.push_back(rwq());
        boost_fresh_rates.push_back(boost_fresh());
        rwq_fresh_rates.push_back(rwq_fresh());
    }
    return {median(ring_rates),        median(fresh_rates),        median(boost_rates),
            median(rwq_rates),         median(boost_fresh_rates),  median(rwq_fresh_rates)};
}

int main() {
    const SensorMessage msg = make_message();
    // Destinations are allocated and touched once, so no scenario pays page faults.
    std::vector<SensorMessage> out(SensorBuffer::kSlotCount);
    out.clear();
    std::vector<SensorMessage> slots(SensorBuffer::kSlotCount);
    std::vector<SensorMessage> sink(SensorBuffer::kSlotCount);

    // (a) The physical limit: memcpy each record into a 16384-slot array, then out again.
    const auto limit = measure(
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                std::memcpy(&slots[i], &msg, sizeof msg);
                keep(&slots[i]);
            }
        },
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                std::memcpy(&sink[i], &slots[i], sizeof msg);
                keep(&sink[i]);
            }
        });

    // (b) SensorBuffer: 16383 pushes, then one drain into a reused vector.
    auto buffer = std::make_unique<SensorBuffer>();
    const auto ring = measure(
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) buffer->push(msg);
        },
        [&] {
            out.clear();
            buffer->drain(out);
            keep(out.data());
        });
    // Pushes into a full ring: the drop path.
    for (std::size_t i = 0; i < kBatch; ++i) buffer->push(msg);
    std::vector<double> drops;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < kBatch; ++i) buffer->push(msg);
        drops.push_back(ns_since(start) / kBatch);
    }
    const double drop_ns = median(drops);
    out.clear();
    buffer->drain(out);
    // drain() returning a fresh vector, as benchmark_buffer and the Python drain path use it.
    std::vector<double> fresh;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kBatch; ++i) buffer->push(msg);
        const auto start = Clock::now();
        auto drained = buffer->drain();
        keep(drained.data());
        fresh.push_back(ns_since(start) / kBatch);
    }
    const double fresh_ns = median(fresh);

    // (c) Peers in the same scenario.
    auto boost_queue =
        std::make_unique<boost::lockfree::spsc_queue<SensorMessage,
                                                     boost::lockfree::capacity<SensorBuffer::kSlotCount>>>();
    const auto boost_batch = measure(
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) boost_queue->push(msg);
        },
        [&] {
            const auto n = boost_queue->pop(sink.data(), sink.size());
            keep(&n);
        });
    moodycamel::ReaderWriterQueue<SensorMessage> rwq(SensorBuffer::kSlotCount);
    const auto rwq_batch = measure(
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) rwq.try_enqueue(msg);
        },
        [&] {
            std::size_t i = 0;
            while (rwq.try_dequeue(sink[i])) ++i;
            keep(&i);
        });

    // (d) One producer thread streaming to one consumer thread: a consumer that keeps up, and
    // one that lets half a ring build up before it takes it.
    const StreamRates eager = stream_all(0);
    const StreamRates batched = stream_all(SensorBuffer::kSlotCount / 2);

    // (e) Two and four producers serialised by a push mutex into one ring.
    const double two_rate = stream_serialised(2);
    const double four_rate = stream_serialised(4);

    print_cpu();
    std::printf("%-52s %12s %-10s %8s %s\n", "scenario (624-byte record)", "value", "unit", "ratio",
                "against");
    std::printf("(a) limit and (b) SensorBuffer, %zu records, median of %d rounds\n", kBatch,
                kRounds);
    // Ratios are rates: limit time / measured time, so 1.0 matches the plain memcpy.
    row("(a) memcpy into 16384-slot array", limit.push_ns, "ns/record", 1.0, "(a) in");
    row("(a) memcpy out again", limit.drain_ns, "ns/record", 1.0, "(a) out");
    row("(b) SensorBuffer push", ring.push_ns, "ns/record", limit.push_ns / ring.push_ns,
        "(a) in, as a rate");
    row("(b) SensorBuffer drain into reused vector", ring.drain_ns, "ns/record",
        limit.drain_ns / ring.drain_ns, "(a) out, as a rate");
    row("(b) SensorBuffer drain() into fresh vector", fresh_ns, "ns/record",
        limit.drain_ns / fresh_ns, "(a) out, as a rate");
    row("(b) SensorBuffer push into full ring (drop)", drop_ns, "ns/record",
        limit.push_ns / drop_ns, "(a) in, as a rate");
    row("(c) boost::lockfree::spsc_queue push", boost_batch.push_ns, "ns/record",
        limit.push_ns / boost_batch.push_ns, "(a) in, as a rate");
    row("(c) boost::lockfree::spsc_queue bulk pop", boost_batch.drain_ns, "ns/record",
        limit.drain_ns / boost_batch.drain_ns, "(a) out, as a rate");
    row("(c) moodycamel::ReaderWriterQueue enqueue", rwq_batch.push_ns, "ns/record",
        limit.push_ns / rwq_batch.push_ns, "(a) in, as a rate");
    row("(c) moodycamel::ReaderWriterQueue dequeue", rwq_batch.drain_ns, "ns/record",
        limit.drain_ns / rwq_batch.drain_ns, "(a) out, as a rate");
    const auto rate_row = [](const char* name, double rate, double best, const char* against) {
        row(name, rate / 1e6, "M rec/s", rate / best, against);
    };
    const auto stream_rows = [&](const char* title, const StreamRates& rates) {
        std::printf("%s\n", title);
        const double best = rates.best_peer();
        rate_row("(d) SensorBuffer drain_runs() into a reused batch", rates.ring, best, "best peer");
        rate_row("(d) SensorBuffer drain() into a fresh vector", rates.fresh, best, "best peer");
        rate_row("(d) boost::lockfree::spsc_queue", rates.boost, best, "best peer");
        rate_row("(d) moodycamel::ReaderWriterQueue", rates.rwq, best, "best peer");
        std::printf("    each into a fresh vector per call, holding what was queued\n");
        const double best_fresh = rates.best_fresh_peer();
        rate_row("(d) SensorBuffer drain()", rates.fresh, best_fresh, "best peer, fresh");
        rate_row("(d) boost::lockfree::spsc_queue consume_all", rates.boost_fresh, best_fresh,
                 "best peer, fresh");
        rate_row("(d) moodycamel::ReaderWriterQueue peek/pop", rates.rwq_fresh, best_fresh,
                 "best peer, fresh");
    };
    char title[160];
    std::snprintf(title, sizeof title,
                  "(d) streaming, 1 producer thread -> 1 consumer thread, %llu records, "
                  "median of %d rounds taken in turns",
                  static_cast<unsigned long long>(kStreamRecords), kStreamRounds);
    stream_rows(title, eager);
    stream_rows("(d) the same, the consumer waiting for 8192 queued records whenever it finds none",
                batched);
    std::printf("(e) producers serialised by a push mutex -> 1 consumer\n");
    row("(e) SensorBuffer, 2 producers", two_rate / 1e6, "M rec/s", two_rate / eager.ring,
        "(d) SensorBuffer");
    row("(e) SensorBuffer, 4 producers", four_rate / 1e6, "M rec/s", four_rate / eager.ring,
        "(d) SensorBuffer");
    return 0;
}
