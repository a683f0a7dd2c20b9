// One source's share of a drained batch, as columns: the plain record the column builder fills and
// the bindings hand to NumPy and Arrow without copying. Buffers use Arrow's layouts (float64
// values; int32 offsets, bytes and a validity bitmap for text), so both can point into them. Built
// by one thread, then shared read-only (through shared_ptr) by every array that views it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct Column {
    enum class Kind : std::uint8_t {
        kNumber,  // float64 values, NaN where absent
        kText,    // UTF-8 strings, null where absent
        kBytes,   // raw payload bytes, null where absent
    };

    std::string name;
    Kind kind = Kind::kNumber;
    /// kNumber: one value per row.
    std::vector<double> numbers;
    /// kText and kBytes: rows + 1 offsets into `data`, and one validity bit per row (LSB first).
    std::vector<std::int32_t> offsets;
    std::string data;
    std::vector<std::uint8_t> validity;
    std::size_t null_count = 0;

    bool present(std::size_t row) const noexcept {
        return ((validity[row / 8] >> (row % 8)) & 1U) != 0;
    }
};

/// An empty bytes column: its first offset, no rows yet.
inline Column bytes_column(std::string name) {
    Column column;
    column.name = std::move(name);
    column.kind = Column::Kind::kBytes;
    column.offsets.push_back(0);
    return column;
}

/// Appends one row of `bytes` to a bytes or text column (its validity is the caller's).
inline void append_bytes(Column& column, std::string_view bytes) {
    column.data.append(bytes);
    column.offsets.push_back(static_cast<std::int32_t>(column.data.size()));
}

struct SourceColumns {
    std::string source_id;
    /// The protocol of the source's first record in the batch.
    std::string protocol;
    std::size_t rows = 0;
    /// Field values left out because the source already had the most column names a batch keeps.
    std::uint64_t fields_dropped = 0;
    /// "timestamp" first, then the payload fields in order of first appearance.
    std::vector<Column> columns;
};

}  // namespace velto
