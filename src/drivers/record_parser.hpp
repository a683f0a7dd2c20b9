// Turns one received serial line into one JSON record: "json" parses the line as a JSON document
// (a rejected line becomes a raw record and is counted), "csv" splits it at commas into named,
// number-converted columns, any other kind wraps the line as {"raw": line}. Fixed after
// construction and stateless; the serial driver's worker thread calls it once per line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto {

class RecordParser {
public:
    /// `kind` is compared exactly: "json", "csv", anything else means raw.
    RecordParser(std::string kind, std::vector<std::string> csv_fields);

    /// One record for `line`. A line the "json" kind rejects (not one JSON value, nested deeper
    /// than kMaxJsonDepth, or a number that overflows a double) adds one to `parse_errors`.
    /// Never logs.
    nlohmann::json parse(std::string_view line, std::atomic<std::uint64_t>& parse_errors) const;
    /// Whether this is the "json" kind, whose flat objects have a fast path to their payload.
    bool parses_json() const noexcept { return kind_ == Kind::kJson; }

    /// The compact text of a record, as published. Bytes that are not UTF-8 (line noise, a wrong
    /// rate, a cable plugged in mid-line) come out as U+FFFD rather than failing the line.
    static std::string to_payload(const nlohmann::json& record);

    static nlohmann::json raw_record(std::string_view line);
    nlohmann::json csv_record(std::string_view line) const;

private:
    enum class Kind { kJson, kCsv, kRaw };
    Kind kind_;
    std::vector<std::string> csv_fields_;
};

}  // namespace velto
