#include "drivers/record_parser.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "json/bounded_json.hpp"

namespace velto {
namespace {

// Decimal conversion of a column holding a full stop: strtod's prefix rule, failing when nothing
// converts or the value is out of range.
std::optional<double> to_double(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return value;
}

// Base-10 conversion of any other column: strtol's prefix rule, failing when no digit converts
// or the value leaves the signed 32-bit range.
std::optional<std::int32_t> to_int32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The library's out-of-range error for a number that overflows a double, such as 1e400.
constexpr int kNumberOverflow = 406;

}  // namespace

RecordParser::RecordParser(std::string kind, std::vector<std::string> csv_fields)
    : kind_(kind == "json" ? Kind::kJson : kind == "csv" ? Kind::kCsv : Kind::kRaw),
      csv_fields_(std::move(csv_fields)) {}

nlohmann::json RecordParser::parse(std::string_view line,
                                   std::atomic<std::uint64_t>& parse_errors) const {
    switch (kind_) {
        case Kind::kJson:
            try {
                // Strict, and nesting deeper than kMaxJsonDepth is one more parse error: the
                // record is serialised on this worker's stack, one frame per level.
                return parse_bounded_json(line);
            } catch (const nlohmann::json::parse_error&) {
                parse_errors.fetch_add(1);
                return raw_record(line);
            } catch (const nlohmann::json::out_of_range& e) {
                // A number too large for a double is one more line this parser rejects; ending
                // the worker over one bad reading would stop the source for good.
                if (e.id != kNumberOverflow) throw;
                parse_errors.fetch_add(1);
                return raw_record(line);
            }
        case Kind::kCsv:
            return csv_record(line);
        case Kind::kRaw:
            break;
    }
    return raw_record(line);
}

std::string RecordParser::to_payload(const nlohmann::json& record) {
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json RecordParser::raw_record(std::string_view line) {
    nlohmann::json record = nlohmann::json::object();
    record["raw"] = std::string(line);
    return record;
}

nlohmann::json RecordParser::csv_record(std::string_view line) const {
    nlohmann::json record;
    std::size_t index = 0;
    std::size_t start = 0;
    std::string column;
    while (true) {
        const auto comma = line.find(',', start);
        column.assign(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
        const std::string name =
            index < csv_fields_.size() ? csv_fields_[index] : "field_" + std::to_string(index);
        // A column that does not convert keeps its text.
        if (!column.empty() && column.find('.') != std::string::npos) {
            const auto value = to_double(column);
            record[name] = value ? nlohmann::json(*value) : nlohmann::json(column);
        } else {
            const auto value = to_int32(column);
            record[name] = value ? nlohmann::json(*value) : nlohmann::json(column);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
        ++index;
    }
    return record;
}

}  // namespace velto
