// SensorBuffer: single-threaded contract, and a producer/consumer stress run that every sanitizer
// build executes (ThreadSanitizer checks the memory orders).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "core/sensor_buffer.hpp"

namespace velto {
namespace {

SensorMessage numbered(std::uint64_t seq) {
    SensorMessage msg;
    msg.set_source_id("stress");
    msg.set_protocol("mock");
    msg.timestamp = static_cast<double>(seq);
    // The sequence number fills the payload, so a torn or stale copy shows up anywhere in it.
    const auto size = static_cast<std::uint32_t>(8 + seq % 500);
    for (std::uint32_t i = 0; i < size; i += 8) {
        const std::uint64_t word = seq ^ i;
        std::memcpy(msg.payload + i, &word, std::min<std::uint32_t>(8, size - i));
    }
    msg.payload_size = size;
    return msg;
}

TEST(SensorBuffer, HoldsExactly16383RecordsWhateverTheCapacity) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{16384}, std::size_t{100000}}) {
        auto buffer = std::make_unique<SensorBuffer>(capacity);
        const SensorMessage msg;
        for (int i = 0; i < 16383; ++i) ASSERT_TRUE(buffer->push(msg));
        EXPECT_FALSE(buffer->push(msg));
        EXPECT_EQ(buffer->size(), 16383u);
        EXPECT_EQ(buffer->total_pushed(), 16384u);
        EXPECT_EQ(buffer->total_dropped(), 1u);
    }
}

TEST(SensorBuffer, DrainKeepsOrderAcrossWrapAround) {
    auto buffer = std::make_unique<SensorBuffer>();
    std::uint64_t next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(buffer->push(numbered(next++)));
        for (const auto& msg : buffer->drain()) {
            const auto want = numbered(expected++);
            ASSERT_EQ(std::memcmp(&msg, &want, sizeof msg), 0);
        }
        EXPECT_TRUE(buffer->empty());
    }
    EXPECT_EQ(expected, next);
}

TEST(SensorBuffer, DrainRunsLeavesRecordsQueuedWhenTheSinkThrows) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (int i = 0; i < 10; ++i) buffer->push(numbered(static_cast<std::uint64_t>(i)));
    EXPECT_THROW(buffer->drain_runs([](std::span<const SensorMessage>) { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(buffer->size(), 10u);
    EXPECT_EQ(buffer->drain().front().timestamp, 0.0);
}

// One producer thread and one consumer thread stream records through the ring. Each record
// carries its sequence number in the timestamp and at both ends of its payload, so a torn,
// stale or reordered copy fails the check; drops are retried so the sequence has no gaps.
TEST(SensorBufferConcurrency, ProducerAndConsumerStreamTenMillionRecordsIntact) {
    constexpr std::uint64_t kRecords = 10'000'000;
    auto buffer = std::make_unique<SensorBuffer>();
    std::thread producer([&] {
        SensorMessage msg = numbered(0);
        msg.payload_size = SensorMessage::kPayloadCapacity;
        for (std::uint64_t seq = 0; seq < kRecords; ++seq) {
            msg.timestamp = static_cast<double>(seq);
            std::memcpy(msg.payload, &seq, sizeof seq);
            std::memcpy(msg.payload + SensorMessage::kPayloadCapacity - sizeof seq, &seq, sizeof seq);
            while (!buffer->push(msg)) std::this_thread::yield();
        }
    });
    std::uint64_t expected = 0;
    std::uint64_t bad = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (expected < kRecords && std::chrono::steady_clock::now() < deadline) {
        const auto drained = buffer->drain_runs([&](std::span<const SensorMessage> run) {
            for (const auto& msg : run) {
                std::uint64_t head = 0, tail = 0;
                std::memcpy(&head, msg.payload, sizeof head);
                std::memcpy(&tail, msg.payload + SensorMessage::kPayloadCapacity - sizeof tail,
                            sizeof tail);
                bad += msg.timestamp != static_cast<double>(expected) || head != expected ||
                       tail != expected || msg.source_id_text() != "stress" ||
                       msg.payload_size != SensorMessage::kPayloadCapacity;
                ++expected;
            }
        });
        if (drained == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(expected, kRecords);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(buffer->total_pushed() - buffer->total_dropped(), kRecords);
}

// A producer that never pauses (it retries a full ring at once) against drain(): every call
// returns at most one ring's worth, and the calls together return every record once, in order.
TEST(SensorBufferConcurrency, DrainTakesAtMostOneRingPerCallFromAProducerThatNeverPauses) {
    constexpr std::uint64_t kRecords = 3'000'000;
    auto buffer = std::make_unique<SensorBuffer>();
    std::thread producer([&] {
        SensorMessage msg = numbered(0);
        for (std::uint64_t seq = 0; seq < kRecords; ++seq) {
            msg.timestamp = static_cast<double>(seq);
            while (!buffer->push(msg)) {
            }
        }
    });
    std::uint64_t expected = 0;
    std::uint64_t out_of_order = 0;
    std::size_t largest = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (expected < kRecords && std::chrono::steady_clock::now() < deadline) {
        const auto batch = buffer->drain();
        largest = std::max(largest, batch.size());
        for (const auto& msg : batch) {
            out_of_order += msg.timestamp != static_cast<double>(expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_LE(largest, SensorBuffer::kMaxDrain);
    EXPECT_EQ(expected, kRecords);
    EXPECT_EQ(out_of_order, 0u);
}

// Deterministic form of the same: the sink itself pushes a new record for every one it is given,
// so the ring never runs empty while the drain runs; the call takes only what was queued when it
// started and leaves the newer records queued, in order, for the next call.
TEST(SensorBuffer, DrainTakesWhatWasQueuedWhenItStarted) {
    auto buffer = std::make_unique<SensorBuffer>();
    std::uint64_t next = 0;
    for (; next < 300; ++next) ASSERT_TRUE(buffer->push(numbered(next)));
    std::uint64_t expected = 0;
    const auto drained = buffer->drain_runs([&](std::span<const SensorMessage> run) {
        for (const auto& msg : run) {
            EXPECT_EQ(msg.timestamp, static_cast<double>(expected++));
            buffer->push(numbered(next++));
        }
    });
    EXPECT_EQ(drained, 300u);
    const auto rest = buffer->drain();
    ASSERT_EQ(rest.size(), 300u);
    EXPECT_EQ(rest.front().timestamp, 300.0);
    EXPECT_EQ(rest.back().timestamp, 599.0);
}

// A full ring is one call's worth: kMaxDrain records, in one call.
TEST(SensorBuffer, OneCallEmptiesAFullRing) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (std::uint64_t i = 0; i < SensorBuffer::kMaxDrain; ++i) ASSERT_TRUE(buffer->push(numbered(i)));
    EXPECT_FALSE(buffer->push(numbered(SensorBuffer::kMaxDrain)));
    const auto batch = buffer->drain();
    ASSERT_EQ(batch.size(), SensorBuffer::kMaxDrain);
    EXPECT_EQ(batch.back().timestamp, static_cast<double>(SensorBuffer::kMaxDrain - 1));
    EXPECT_TRUE(buffer->empty());
}

}  // namespace
}  // namespace velto
