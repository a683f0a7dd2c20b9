// A bounded copy of every drained record for a consumer on another thread (the recorder, which
// writes Parquet from Python). The drain thread offers each run through a TapOutput and never
// waits: what does not fit under the bound is dropped and counted. The consumer takes everything
// queued in one swap. Shared by both through a shared_ptr; a mutex guards the pending records,
// held by offer() for one run's copy and by a take for one swap, so neither waits on the other's
// copying.
//
// Records are queued compact: each one's time, its payload's bytes and an index into the
// (source id, protocol) pairs seen since the last take, not its 624-byte slot. The drain thread
// then copies about a tenth of the bytes, and the consumer splits them by source without reading
// a slot's unused payload space. Both queues keep their memory across takes, so a steady stream
// is queued into memory the tap already has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sensor_message.hpp"
#include "json/column_builder.hpp"
#include "json/source_columns.hpp"

namespace velto {

class RecordTap {
public:
    /// 131,072 records (at most 64 MB of payloads, reached only when the consumer stalls): a
    /// quarter of a second at 500,000 records a second, five times what a consumer taking every
    /// 50 ms needs.
    static constexpr std::size_t kDefaultMaxPending = std::size_t{1} << 17;

    /// Throws std::invalid_argument for a bound of zero.
    explicit RecordTap(std::size_t max_pending = kDefaultMaxPending);
    RecordTap(const RecordTap&) = delete;
    RecordTap& operator=(const RecordTap&) = delete;

    /// Drain thread: queues a copy of the run, as much of it as the bound allows.
    void offer(std::span<const SensorMessage> run);
    /// Consumer: hands every queued record, oldest first, to `consume` as one span, outside the
    /// lock that offer() takes. The records are rebuilt from the queue: id, protocol, time and
    /// payload as offered, zeros past the payload. The span is valid during the call only.
    template <typename Consume>
    void take(Consume&& consume) {
        const std::lock_guard taking(take_mutex_);
        swap_out();
        consume(std::span<const SensorMessage>(rebuild_taken()));
    }
    /// Consumer: every queued record, oldest first, split by source id in order of first
    /// appearance as ColumnBuilder::split() splits them ("timestamp", "payload", and "protocol"
    /// only for a source whose records name more than one). A take of more than `max_rows`
    /// records comes in parts of at most that many, each split on its own.
    std::vector<std::shared_ptr<SourceColumns>> take_split(
        std::size_t max_rows = ColumnBuilder::kMaxSplitRows);

    /// Snapshots.
    std::uint64_t offered() const;
    std::uint64_t queued() const;  ///< records accepted into the queue, taken or not
    std::uint64_t dropped() const;
    std::size_t pending() const;

    /// The bytes of source id and protocol, side by side at the front of every record.
    static constexpr std::size_t kLabelBytes =
        SensorMessage::kSourceIdSize + SensorMessage::kProtocolSize;

private:
    struct Row {
        double timestamp;
        std::uint32_t label;
        std::uint32_t size;
        std::uint64_t offset;  // of the payload in Queue::bytes
    };

    struct Queue {
        std::vector<Row> rows;
        std::string bytes;
        // The distinct id and protocol fields (kLabelBytes each, as the records hold them) of the
        // queued rows, and an index of them; `last` is the label of the latest row, which the
        // next one almost always shares.
        std::string labels;
        std::unordered_map<std::string, std::uint32_t> index;
        std::uint32_t last = 0;

        void push(const SensorMessage& record);
        std::uint32_t label_of(const SensorMessage& record);
        const char* label(std::uint32_t k) const { return labels.data() + k * kLabelBytes; }
        std::size_t label_count() const { return labels.size() / kLabelBytes; }
        void clear();
    };

    void swap_out();  // the pending queue becomes taking_, under mutex_
    const std::vector<SensorMessage>& rebuild_taken();

    const std::size_t max_pending_;
    mutable std::mutex mutex_;
    std::mutex take_mutex_;  // one take at a time: taking_ and records_ are used outside mutex_
    Queue pending_;
    Queue taking_;  // a take's side of the swap, reused between takes
    std::vector<SensorMessage> records_;  // take()'s rebuilt records, reused between takes
    std::uint64_t offered_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace velto
