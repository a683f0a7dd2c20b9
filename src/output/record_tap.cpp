/*
 * Keeps a bounded, compact copy of drained records for a consumer thread. offer() runs under
 * mutex_ and stores as many records of a run as fit under the bound, each as a time, its payload
 * bytes and a label index. A take holds take_mutex_ and swaps the pending queue with taking_ under
 * mutex_, then works on taking_ outside that lock. take() rebuilds full records from it;
 * take_split() groups its rows by source id into columns, part by part. Queues are cleared rather
 * than freed, so their memory is reused from take to take.
 */
#include "output/record_tap.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace velto {

namespace {

// Marks a label whose source in the current part has not been looked up yet.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The text of a zero-terminated field: the bytes before its first zero, never past the field.
std::string_view field_text(const char* field, std::size_t size) {
    // strnlen stops at `size`, so a field with no zero byte yields all `size` bytes.
    return {field, strnlen(field, size)};
}

std::string_view source_text(const char* label) {
    return field_text(label, SensorMessage::kSourceIdSize);
}

std::string_view protocol_text(const char* label) {
    // The protocol field starts right after the source id inside a label.
    return field_text(label + SensorMessage::kSourceIdSize, SensorMessage::kProtocolSize);
}

// A bytes column with room for `rows` rows of `bytes` in all.
Column sized_bytes_column(const char* name, std::size_t rows, std::size_t bytes) {
    Column column = bytes_column(name);
    // Reserving both up front lets the fill pass append without regrowing.
    column.offsets.reserve(rows + 1);
    column.data.reserve(bytes);
    return column;
}

}  // namespace

// The throw sits inside the initialiser because max_pending_ is const; a zero bound fails before
// any member is set.
RecordTap::RecordTap(std::size_t max_pending)
    : max_pending_(max_pending > 0 ? max_pending
                                   : throw std::invalid_argument("max_pending must be positive")) {}

std::uint32_t RecordTap::Queue::label_of(const SensorMessage& record) {
    // A few sources whose records interleave (a replay in time order) are found by comparing;
    // the index serves takes of many.
    constexpr std::size_t kScanned = 16;
    // Every new label goes into both `labels` and `index`, so the index lookup below finds any
    // label the scan misses. With at most 16 labels the scan usually returns first; a miss falls
    // through and adds the label.
    const std::size_t count = label_count();
    if (count <= kScanned) {
        for (std::size_t k = 0; k < count; ++k) {
            if (std::memcmp(record.source_id, label(static_cast<std::uint32_t>(k)),
                            kLabelBytes) == 0) {
                return static_cast<std::uint32_t>(k);
            }
        }
    }
    // The key is all kLabelBytes, protocol and bytes past the id's zero included, so fields
    // differing anywhere there get separate labels.
    std::string key(record.source_id, kLabelBytes);
    const auto found = index.find(key);
    if (found != index.end()) return found->second;
    // The new label's number is the count before the append, i.e. its position in `labels`; with 3
    // labels it gets 3.
    const auto label = static_cast<std::uint32_t>(label_count());
    labels.append(key);
    index.emplace(std::move(key), label);
    return label;
}

void RecordTap::Queue::push(const SensorMessage& record) {
    // source_id and protocol lie side by side at the record's front (the layout is fixed).
    if (labels.empty() || std::memcmp(record.source_id, label(last), kLabelBytes) != 0) {
        last = label_of(record);
    }
    const auto payload = record.payload_bytes();
    // The offset is the byte count before the append, which is where this payload starts.
    rows.push_back(Row{record.timestamp, last, static_cast<std::uint32_t>(payload.size()),
                       bytes.size()});
    bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

void RecordTap::Queue::clear() {
    rows.clear();
    bytes.clear();
    labels.clear();
    index.clear();
    // A stale `last` is harmless: push() checks that `labels` is empty before it reads
    // label(last).
    last = 0;
}

void RecordTap::offer(std::span<const SensorMessage> run) {
    const std::lock_guard lock(mutex_);
    offered_ += run.size();
    // With a bound of 10, 8 pending and a run of 5, room is 2: two records are kept and three
    // dropped. min() keeps the subtraction from wrapping.
    const std::size_t room = max_pending_ - std::min(max_pending_, pending_.rows.size());
    const std::size_t kept = std::min(room, run.size());
    // The oldest records of the run are kept: the consumer sees a gap, not a reordering.
    for (const SensorMessage& record : run.first(kept)) pending_.push(record);
    queued_ += kept;
    dropped_ += run.size() - kept;
}

void RecordTap::swap_out() {
    // Clearing here keeps capacity and runs outside mutex_. After the swap, pending_ holds the
    // emptied queue and offer() reuses its memory.
    taking_.clear();
    const std::lock_guard lock(mutex_);
    std::swap(taking_, pending_);
}

const std::vector<SensorMessage>& RecordTap::rebuild_taken() {
    // assign() zeroes every slot, which gives the zeros past each payload.
    records_.assign(taking_.rows.size(), SensorMessage{});
    for (std::size_t i = 0; i < taking_.rows.size(); ++i) {
        const Row& row = taking_.rows[i];
        SensorMessage& record = records_[i];
        // One copy restores both id and protocol, since they lie side by side.
        std::memcpy(record.source_id, taking_.label(row.label), kLabelBytes);
        record.timestamp = row.timestamp;
        std::memcpy(record.payload, taking_.bytes.data() + row.offset, row.size);
        record.payload_size = row.size;
    }
    return records_;
}

std::vector<std::shared_ptr<SourceColumns>> RecordTap::take_split(std::size_t max_rows) {
    const std::lock_guard taking(take_mutex_);
    swap_out();
    const Queue& q = taking_;
    // A limit of 0 would become a step of 0 and never end the loop, so the limit is clamped to
    // 1..kMaxSplitRows.
    max_rows = std::max<std::size_t>(1, std::min(max_rows, ColumnBuilder::kMaxSplitRows));
    std::vector<std::shared_ptr<SourceColumns>> out;
    for (std::size_t first = 0; first < q.rows.size(); first += max_rows) {
        const std::span<const Row> part =
            std::span(q.rows).subspan(first, std::min(max_rows, q.rows.size() - first));
        // Each label's source in this part (an index into `sources`), found by the id's text:
        // labels that differ in their protocol, or in bytes past the id's end, share a source.
        std::vector<std::size_t> source_of(q.label_count(), kNone);
        // The keys are views into q.labels, which does not change during the take.
        std::unordered_map<std::string_view, std::size_t> by_id;
        struct Tally {
            std::size_t rows = 0;
            std::size_t bytes = 0;
            bool mixed = false;  // rows naming another protocol than the source's first
        };
        std::vector<Tally> tally;
        std::vector<std::shared_ptr<SourceColumns>> sources;
        for (const Row& row : part) {
            // Each label is looked up once per part. Checking the protocol only then is enough,
            // because a label's protocol is fixed.
            std::size_t& s = source_of[row.label];
            if (s == kNone) {
                const std::string_view id = source_text(q.label(row.label));
                const auto [at, added] = by_id.emplace(id, sources.size());
                s = at->second;
                if (added) {
                    auto source = std::make_shared<SourceColumns>();
                    source->source_id = std::string(id);
                    source->protocol = std::string(protocol_text(q.label(row.label)));
                    sources.push_back(std::move(source));
                    tally.emplace_back();
                }
                // Only a later label sharing the id with another protocol marks the source mixed;
                // the label that created the source always matches.
                if (protocol_text(q.label(row.label)) != sources[s]->protocol) {
                    tally[s].mixed = true;
                }
            }
            ++tally[s].rows;
            tally[s].bytes += row.size;
        }
        // Columns are added in the order timestamp, payload, protocol, which the fill loop below
        // addresses as columns[0], [1] and [2].
        for (std::size_t s = 0; s < sources.size(); ++s) {
            SourceColumns& source = *sources[s];
            Column timestamp;
            timestamp.name = "timestamp";
            timestamp.numbers.reserve(tally[s].rows);
            source.columns.push_back(std::move(timestamp));
            source.columns.push_back(
                sized_bytes_column("payload", tally[s].rows, tally[s].bytes));
            if (tally[s].mixed) {
                source.columns.push_back(sized_bytes_column(
                    "protocol", tally[s].rows, tally[s].rows * SensorMessage::kProtocolSize));
            }
        }
        for (const Row& row : part) {
            SourceColumns& source = *sources[source_of[row.label]];
            source.columns[0].numbers.push_back(row.timestamp);
            append_bytes(source.columns[1], {q.bytes.data() + row.offset, row.size});
            if (source.columns.size() > 2) {
                append_bytes(source.columns[2], protocol_text(q.label(row.label)));
            }
            ++source.rows;
        }
        for (auto& source : sources) {
            for (Column& column : source->columns) {
                if (column.kind == Column::Kind::kBytes) {
                    // One bit per row, all set: 10 rows give (10+7)/8 = 2 bytes.
                    column.validity.assign((source->rows + 7) / 8, 0xFF);
                }
            }
            out.push_back(std::move(source));
        }
    }
    return out;
}

// The counters are read under mutex_, so each one is consistent with the offer() calls that
// finished before it.
std::uint64_t RecordTap::offered() const {
    const std::lock_guard lock(mutex_);
    return offered_;
}

std::uint64_t RecordTap::queued() const {
    const std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t RecordTap::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t RecordTap::pending() const {
    const std::lock_guard lock(mutex_);
    return pending_.rows.size();
}

}  // namespace velto
