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

#include "core/sensor_message.hpp"
#include "json/source_columns.hpp"

namespace velto {

class ColumnBuilder {
public:
    /// Most column names one source keeps per batch, "timestamp" included; later names are left
    /// out and counted, so a device sending a new key on every line cannot exhaust memory.
    static constexpr std::size_t kMaxColumns = 1024;
    /// Most arrays and objects open at once in a payload parsed as JSON; deeper ones are bytes.
    static constexpr std::size_t kMaxDepth = 64;

    ColumnBuilder();
    ~ColumnBuilder();
    ColumnBuilder(const ColumnBuilder&) = delete;
    ColumnBuilder& operator=(const ColumnBuilder&) = delete;

    /// Copies what the columns need out of `records` (the ring slots may be reused afterwards).
    void add(std::span<const SensorMessage> records);
    /// The columns of every record added since the last call, and a fresh start.
    std::vector<std::shared_ptr<SourceColumns>> finish();

    /// Number values parsed so far (timestamps not counted); for benchmarks.
    std::uint64_t values_parsed() const noexcept { return values_parsed_; }

    struct Source;  // a source's columns while they are built (see the .cpp)

private:
    std::vector<std::unique_ptr<Source>> sources_;
    std::unordered_map<std::string, std::size_t> source_index_;
    std::size_t last_source_ = 0;
    std::uint64_t values_parsed_ = 0;
};

}  // namespace velto
