// Turns drained records into columns, one SourceColumns per source id in order of first
// appearance. JSON payloads are parsed once, here, into float64 or text columns named as the live
// view names fields (`a.b`, `a[0]`, "value" for a bare scalar); payloads that are not JSON text
// (SPI and I2C bytes, texts cut at 512 bytes) go to a "payload" column of bytes. Plain C++: the
// bindings run it without the interpreter lock. One thread uses a builder at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/payload_note.hpp"
#include "core/sensor_message.hpp"
#include "json/source_columns.hpp"

namespace velto {

/// How payloads become columns. The defaults are get_columns()'s; recording() gives the rules a
/// recording's files were first written with (json.loads, flattened), which differ in the points
/// each member names.
struct ColumnRules {
    /// Top-level fields "timestamp" and "payload" are named "payload.timestamp" and
    /// "payload.payload", clear of the builder's own columns.
    bool rename_reserved = true;
    /// A payload that is a bare number, string or literal is a "value" column; when false, only
    /// payloads whose first byte opens an object or an array give fields.
    bool bare_values = true;
    /// SPI and I2C payloads are bytes whatever they look like.
    bool binary_protocols = true;
    /// Payloads that are not JSON text go to a "payload" column of bytes; when false they give no
    /// column at all.
    bool bytes_column = true;
    /// Values as json.dumps(json.loads(payload)) shows them: null and empty containers are text
    /// ("null", "{}", "[]") and make their column text; a number in a text column reads as
    /// Python writes the int or float it is ("1e5" is "100000.0"); fields whose flattened name is
    /// empty are left out. When false, null is absent and empty containers give nothing.
    bool python_text = false;
    /// Most column names one source keeps per batch, "timestamp" included.
    std::size_t max_columns = 1024;
    /// Most arrays and objects open at once; deeper payloads are not JSON to the builder.
    std::size_t max_depth = 64;

    /// The recording's rules: 1,024 fields besides the timestamp, no bytes column, and a depth
    /// that no 512-byte payload reaches.
    static ColumnRules recording();
};

class ColumnBuilder {
public:
    /// Most column names one source keeps per batch, "timestamp" included; later names are left
    /// out and counted, so a device sending a new key on every line cannot exhaust memory.
    static constexpr std::size_t kMaxColumns = ColumnRules{}.max_columns;
    /// Most arrays and objects open at once in a payload parsed as JSON; deeper ones are bytes.
    static constexpr std::size_t kMaxDepth = ColumnRules{}.max_depth;

    ColumnBuilder();
    explicit ColumnBuilder(const ColumnRules& rules);
    ~ColumnBuilder();
    ColumnBuilder(const ColumnBuilder&) = delete;
    ColumnBuilder& operator=(const ColumnBuilder&) = delete;

    /// Copies what the columns need out of `records` (the ring slots may be reused afterwards).
    void add(std::span<const SensorMessage> records);
    /// Same, with what the producers learnt of the payloads: `notes` holds one note per record
    /// (or is empty) and `shapes` names their fields. A record whose note describes its payload
    /// takes the values from the note instead of parsing the text; the columns come out the same.
    void add(std::span<const SensorMessage> records, std::span<const PayloadNote> notes,
             const ShapeTable& shapes);
    /// Adds one payload as a row of a source with an empty id and no time (NaN): columns of
    /// payloads that are not records (a recording's payload column). Not mixed with add().
    void add_payload(std::string_view payload);
    /// add_payload() of each payload in `data`, the i-th at [offsets[i], offsets[i + 1]) (the
    /// caller checked them). `data` must stay valid and unchanged until finish(): the builder then
    /// reads the payloads where they are instead of copying them.
    void add_payloads(std::string_view data, std::span<const std::int32_t> offsets);
    /// The columns of every record added since the last call, and a fresh start.
    std::vector<std::shared_ptr<SourceColumns>> finish();

    /// Number values parsed so far (timestamps not counted); for benchmarks.
    std::uint64_t values_parsed() const noexcept { return values_parsed_; }

    /// Most records split() takes at once: Arrow's 32-bit offsets bound the bytes of a column,
    /// and a payload has at most 512.
    static constexpr std::size_t kMaxSplitRows =
        (std::size_t{1} << 31) / (SensorMessage::kPayloadCapacity + 1);

    /// The records' own columns by source, in order of first appearance, without parsing:
    /// "timestamp" (float64) and "payload" (bytes), and "protocol" (bytes) only when a source's
    /// records do not all name the protocol of its first (SourceColumns::protocol).
    static std::vector<std::shared_ptr<SourceColumns>> split(
        std::span<const SensorMessage> records);

    struct Source;  // a source's columns while they are built (see the .cpp)

private:
    Source& source_of(const SensorMessage& record);
    Source& payload_source();  // the one source of add_payload()
    void add_row(Source& s, std::string_view payload, double timestamp, bool binary);
    /// Whether the record's payload is bytes under these rules whatever it looks like.
    bool is_binary(const SensorMessage& record) const;
    /// Adds the row that `note` describes; false (nothing added) when the note does not fit.
    bool add_noted_row(Source& s, std::string_view payload, double timestamp,
                       const PayloadNote& note, const ShapeTable& shapes);

    /// Empties a finished source for reuse by a later batch, keeping its scratch memory while
    /// the spare sources hold less than a bound in all (`kept` counts what they hold).
    void recycle(std::unique_ptr<Source> s, std::size_t& kept);

    ColumnRules rules_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<std::unique_ptr<Source>> spare_;
    std::unordered_map<std::string, std::size_t> source_index_;
    std::size_t last_source_ = 0;
    std::uint64_t values_parsed_ = 0;
};

}  // namespace velto
