#include "json/column_builder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "json/json_text.hpp"

namespace velto {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// kEmpty: an empty object or array, kept as text under ColumnRules::python_text only.
enum class Leaf : std::uint8_t { kNumber, kTrue, kFalse, kNull, kString, kBytes, kEmpty };

// One value of one row. Text (a string's decoded UTF-8, a number's or literal's JSON text, raw
// payload bytes) lies at [offset, offset + length) of the source's text (Source::text_at).
struct Cell {
    std::uint32_t row;
    std::uint32_t offset;
    std::uint32_t length;
    Leaf kind;
    double number;
};

struct RowCell {
    std::size_t column;  // kNone: left out by the name cap
    Cell cell;
};

struct PendingColumn {
    std::string name;
    std::vector<Cell> cells;  // in row order, at most one per row
};

// Top-level payload fields that would take the name of a column the builder makes itself.
bool reserved(std::string_view name) { return name == "timestamp" || name == "payload"; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at p (as Python's decoder accepts it: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned c = p[0];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return n;
}

// Appends what json.dumps writes for the value json.loads makes of the JSON number `text`
// (parsed as `value`): an integer keeps its digits ("-0" is the int 0), a float is Python's
// repr of it (shortest round trip; exponent form below 1e-4 and from 1e16 on, ".0" on a whole
// number) and an infinity is "Infinity".
void append_python_number(std::string& out, std::string_view text, double value) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
        out.append(text == "-0" ? std::string_view("0") : text);
        return;
    }
    if (std::isinf(value)) {
        out.append(value > 0 ? "Infinity" : "-Infinity");
        return;
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                         std::chars_format::scientific);
    static_cast<void>(ec);  // 64 bytes hold any double in scientific form
    std::string_view shortest(buffer, static_cast<std::size_t>(end - buffer));
    if (shortest.front() == '-') {
        out.push_back('-');
        shortest.remove_prefix(1);
    }
    const std::size_t e = shortest.find('e');
    std::string digits;
    for (const char c : shortest.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    const std::string_view power = shortest.substr(e + 1);
    std::from_chars(power.data() + (power.front() == '+' ? 1 : 0), power.data() + power.size(),
                    exponent);
    const int point = exponent + 1;  // digits before the decimal point
    const auto count = static_cast<int>(digits.size());
    if (point <= -4 || point > 16) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        if (magnitude < 10) out.push_back('0');
        out.append(std::to_string(magnitude));
    } else if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (point >= count) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point - count), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
}

}  // namespace

struct ColumnBuilder::Source {
    std::string id;
    std::string protocol;
    std::uint32_t rows = 0;
    std::uint64_t fields_dropped = 0;
    std::vector<double> timestamps;
    std::vector<PendingColumn> columns;
    std::unordered_map<std::string, std::size_t> index;
    // Payload copies and decoded strings the cells point into; offsets stay valid as it grows.
    std::string arena;
    // Payloads that outlive the batch (add_payloads): the cells point into them where they are,
    // without a copy, and arena offsets then count from external.size().
    std::string_view external;
    // The column the k-th value of the previous row went to: rows of one source usually repeat
    // their keys in order, so a name is mostly matched with one comparison instead of a hash.
    std::vector<std::size_t> recent;
    std::size_t bytes_column = kNone;
    // The columns of the last note shape seen (one per name, kNone past the name cap).
    std::uint32_t shape = 0;
    std::vector<std::size_t> shape_columns;
    // Cell vectors of an earlier batch's columns, emptied with their capacity kept: a builder
    // that is reused batch after batch then writes into memory it already has.
    std::vector<std::vector<Cell>> spare_cells;
    // Scratch of the row being parsed, kept between rows so parsing a row allocates nothing.
    std::vector<RowCell> row_cells;
    std::string name;
    std::string decoded;
};

namespace {

// The text of a cell: in the payloads passed to add_payloads() or in the arena.
std::string_view text_at(const ColumnBuilder::Source& s, std::uint32_t offset,
                         std::uint32_t length) {
    if (offset < s.external.size()) return s.external.substr(offset, length);
    return std::string_view(s.arena).substr(offset - s.external.size(), length);
}

// Whether `part` lies within the source's external payloads (then it is not copied).
bool is_external(const ColumnBuilder::Source& s, std::string_view part) {
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    const auto base = reinterpret_cast<std::uintptr_t>(s.external.data());
    return !s.external.empty() && at >= base && at + part.size() <= base + s.external.size();
}

// The offset the next bytes appended to the arena will have.
std::uint32_t arena_end(const ColumnBuilder::Source& s) {
    return static_cast<std::uint32_t>(s.external.size() + s.arena.size());
}

// An empty cell vector for a new column, with the capacity of an earlier batch's where there is one.
std::vector<Cell> take_cells(ColumnBuilder::Source& s) {
    if (s.spare_cells.empty()) return {};
    std::vector<Cell> cells = std::move(s.spare_cells.back());
    s.spare_cells.pop_back();
    return cells;
}

// The column named `name`, made when new unless the source has the most names a batch keeps
// (kNone then).
std::size_t find_or_add_column(ColumnBuilder::Source& s, std::string_view name,
                               const ColumnRules& rules) {
    const auto found = s.index.find(std::string(name));
    if (found != s.index.end()) return found->second;
    if (s.columns.size() + 1 >= rules.max_columns) return kNone;  // +1: the timestamp
    const std::size_t column = s.columns.size();
    s.columns.push_back(PendingColumn{std::string(name), take_cells(s)});
    s.index.emplace(std::string(name), column);
    return column;
}

// Parses one payload as strict JSON into the cells of one row, flattening as the live view does.
// Nothing is committed to the columns until the whole text parsed: a text that fails leaves the
// source as it was (columns it created are removed again).
class RowParser {
public:
    RowParser(ColumnBuilder::Source& source, const ColumnRules& rules, std::uint64_t& values)
        : s_(source), rules_(rules), values_(values), name_(source.name),
          decoded_(source.decoded), cells_(source.row_cells) {}

    bool parse(std::string_view payload) {
        base_ = s_.arena.size();
        columns_before_ = s_.columns.size();
        external_ = is_external(s_, payload);
        if (external_) {
            begin_ = payload.data();  // stays where it is for the whole batch
        } else {
            s_.arena.append(payload);
            begin_ = s_.arena.data() + base_;
        }
        p_ = begin_;
        end_ = begin_ + payload.size();
        leaf_ = 0;
        cells_.clear();
        name_.clear();
        skip_space();
        bool ok = value(0);
        skip_space();
        ok = ok && p_ == end_;
        if (!ok) {
            rollback();
            return false;
        }
        commit();
        return true;
    }

private:
    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    std::uint32_t offset_of(const char* at) const {
        if (external_) return static_cast<std::uint32_t>(at - s_.external.data());
        return static_cast<std::uint32_t>(s_.external.size() +
                                          static_cast<std::size_t>(at - s_.arena.data()));
    }

    bool value(std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                std::uint32_t offset = 0, length = 0;
                if (!string(offset, length)) return false;
                leaf(Leaf::kString, offset, length, 0.0);
                return true;
            }
            case 't':
                return literal("true", Leaf::kTrue, 1.0);
            case 'f':
                return literal("false", Leaf::kFalse, 0.0);
            case 'n':
                return literal("null", Leaf::kNull, kAbsent);
            default:
                return number();
        }
    }

    bool literal(std::string_view word, Leaf kind, double number) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        leaf(kind, offset_of(p_), static_cast<std::uint32_t>(word.size()), number);
        p_ += word.size();
        return true;
    }

    // The JSON number grammar, then its double.
    bool number() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        const std::string_view token(start, static_cast<std::size_t>(p_ - start));
        ++values_;
        leaf(Leaf::kNumber, offset_of(start), static_cast<std::uint32_t>(token.size()),
             json_number_value(token));
        return true;
    }

    // A string at p_; its decoded UTF-8 is left at [offset, offset + length) of the arena: the
    // payload's own bytes when it has no escapes, else a decoded copy appended to the arena.
    bool string(std::uint32_t& offset, std::uint32_t& length) {
        ++p_;  // the opening quote
        const char* start = p_;
        bool escaped = false;
        while (true) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                p_ += 2;
                if (p_ > end_) return false;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t n =
                    utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                  reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) return false;
                p_ += n;
                continue;
            }
            ++p_;
        }
        const char* stop = p_;
        ++p_;  // the closing quote
        if (!escaped) {
            offset = offset_of(start);
            length = static_cast<std::uint32_t>(stop - start);
            return true;
        }
        // Decoded into a scratch string first: appending to the arena may move the payload.
        decoded_.clear();
        for (const char* q = start; q < stop; ++q) {
            if (*q != '\\') {
                decoded_.push_back(*q);
                continue;
            }
            ++q;
            switch (*q) {
                case '"': decoded_.push_back('"'); break;
                case '\\': decoded_.push_back('\\'); break;
                case '/': decoded_.push_back('/'); break;
                case 'b': decoded_.push_back('\b'); break;
                case 'f': decoded_.push_back('\f'); break;
                case 'n': decoded_.push_back('\n'); break;
                case 'r': decoded_.push_back('\r'); break;
                case 't': decoded_.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(q + 1, stop, cp)) return false;
                    q += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A lone surrogate decodes in Python but has no UTF-8 form: not text.
                        std::uint32_t low = 0;
                        if (q + 2 >= stop || q[1] != '\\' || q[2] != 'u' ||
                            !hex4(q + 3, stop, low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        q += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    append_utf8(decoded_, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        offset = arena_end(s_);
        length = static_cast<std::uint32_t>(decoded_.size());
        const auto at = p_ - begin_;
        s_.arena.append(decoded_);
        rebase(at);
        return true;
    }

    static bool hex4(const char* q, const char* stop, std::uint32_t& out) {
        if (stop - q < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = q[i];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // The arena may have moved: point the cursor back into the payload's copy (a payload that is
    // not copied stays where it is).
    void rebase(std::ptrdiff_t at) {
        if (external_) return;
        const std::ptrdiff_t size = end_ - begin_;
        begin_ = s_.arena.data() + base_;
        end_ = begin_ + size;
        p_ = begin_ + at;
    }

    enum class Next { kMore, kDone, kBad };

    // After an element or member: a comma means more, `close` ends the container.
    Next after_item(char close) {
        skip_space();
        if (p_ == end_) return Next::kBad;
        if (*p_ == ',') {
            ++p_;
            return Next::kMore;
        }
        if (*p_ != close) return Next::kBad;
        ++p_;
        return Next::kDone;
    }

    // Steps over the opening bracket; true (and past the close) when the container is empty.
    bool opens_empty(char close) {
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return true;
        }
        return false;
    }

    // An empty object or array: a leaf of text "{}" or "[]" under python_text, else nothing.
    bool empty(std::string_view text) {
        if (!rules_.python_text) return true;
        const auto at = p_ - begin_;
        const auto offset = arena_end(s_);
        s_.arena.append(text);
        rebase(at);
        leaf(Leaf::kEmpty, offset, static_cast<std::uint32_t>(text.size()), 0.0);
        return true;
    }

    bool object(std::size_t depth) {
        if (depth > rules_.max_depth) return false;
        if (opens_empty('}')) return empty("{}");
        const std::size_t outer = name_.size();
        while (true) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            std::uint32_t offset = 0, length = 0;
            if (!string(offset, length)) return false;
            const std::string_view key = text_at(s_, offset, length);
            if (rules_.rename_reserved && outer == 0 && depth == 1 && reserved(key)) {
                name_.append("payload.");
            } else if (outer > 0) {
                name_.push_back('.');
            }
            name_.append(key);
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!value(depth)) return false;
            name_.resize(outer);
            const Next next = after_item('}');
            if (next != Next::kMore) return next == Next::kDone;
        }
    }

    bool array(std::size_t depth) {
        if (depth > rules_.max_depth) return false;
        if (opens_empty(']')) return empty("[]");
        const std::size_t outer = name_.size();
        char digits[24];
        for (std::size_t i = 0;; ++i) {
            const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), i);
            static_cast<void>(ec);
            name_.push_back('[');
            name_.append(digits, end);
            name_.push_back(']');
            skip_space();
            if (!value(depth)) return false;
            name_.resize(outer);
            const Next next = after_item(']');
            if (next != Next::kMore) return next == Next::kDone;
        }
    }

    void leaf(Leaf kind, std::uint32_t offset, std::uint32_t length, double number) {
        // json.loads flattened names a bare value or a member called "" with no name: left out.
        if (rules_.python_text && name_.empty()) return;
        const std::string_view name = name_.empty() ? std::string_view("value") : name_;
        const std::size_t column = column_for(name);
        cells_.push_back({column, Cell{s_.rows, offset, length, kind, number}});
        ++leaf_;
    }

    std::size_t column_for(std::string_view name) {
        if (leaf_ < s_.recent.size()) {
            const std::size_t guess = s_.recent[leaf_];
            if (guess != kNone && s_.columns[guess].name == name) return guess;
        }
        const std::size_t column = find_or_add_column(s_, name, rules_);
        if (leaf_ >= s_.recent.size()) s_.recent.resize(leaf_ + 1, kNone);
        s_.recent[leaf_] = column;
        return column;
    }

    void commit() {
        for (const RowCell& rc : cells_) {
            if (rc.column == kNone) {
                ++s_.fields_dropped;
                continue;
            }
            auto& cells = s_.columns[rc.column].cells;
            // A key repeated in one object: the last value stands, as in json.loads.
            if (!cells.empty() && cells.back().row == rc.cell.row) {
                cells.back() = rc.cell;
            } else {
                cells.push_back(rc.cell);
            }
        }
    }

    void rollback() {
        for (std::size_t c = columns_before_; c < s_.columns.size(); ++c) {
            s_.index.erase(s_.columns[c].name);
        }
        s_.columns.resize(columns_before_);
        for (auto& guess : s_.recent) {
            if (guess != kNone && guess >= columns_before_) guess = kNone;
        }
        s_.arena.resize(base_);
    }

    ColumnBuilder::Source& s_;
    const ColumnRules& rules_;
    std::uint64_t& values_;
    std::size_t base_ = 0;
    bool external_ = false;  // parsing the payload in place, in Source::external
    std::size_t columns_before_ = 0;
    const char* begin_ = nullptr;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::size_t leaf_ = 0;
    std::string& name_;
    std::string& decoded_;
    std::vector<RowCell>& cells_;
};

void set_valid(Column& column, std::size_t row) {
    column.validity[row / 8] = static_cast<std::uint8_t>(column.validity[row / 8] | (1U << (row % 8)));
}

Column finish_column(PendingColumn& pending, const ColumnBuilder::Source& s, bool bytes,
                     const ColumnRules& rules) {
    Column column;
    column.name = std::move(pending.name);
    bool text = bytes;
    for (const Cell& cell : pending.cells) {
        if (cell.kind == Leaf::kString || cell.kind == Leaf::kBytes || cell.kind == Leaf::kEmpty ||
            (rules.python_text && cell.kind == Leaf::kNull)) {
            text = true;
        }
    }
    if (!text) {
        column.kind = Column::Kind::kNumber;
        column.numbers.assign(s.rows, kAbsent);
        for (const Cell& cell : pending.cells) column.numbers[cell.row] = cell.number;
        return column;
    }
    column.kind = bytes ? Column::Kind::kBytes : Column::Kind::kText;
    column.offsets.reserve(s.rows + 1);
    column.validity.assign((s.rows + 7) / 8, 0);
    column.offsets.push_back(0);
    auto cell = pending.cells.begin();
    for (std::uint32_t row = 0; row < s.rows; ++row) {
        // Present when the row has a value other than null: null is None in a text column.
        if (cell != pending.cells.end() && cell->row == row) {
            if (cell->kind == Leaf::kNumber && rules.python_text) {
                append_python_number(column.data, text_at(s, cell->offset, cell->length),
                                     cell->number);
                set_valid(column, row);
            } else if (cell->kind != Leaf::kNull || rules.python_text) {
                column.data.append(text_at(s, cell->offset, cell->length));
                set_valid(column, row);
            }
            ++cell;
        }
        column.offsets.push_back(static_cast<std::int32_t>(column.data.size()));
    }
    std::size_t present = 0;
    for (std::uint32_t row = 0; row < s.rows; ++row) present += column.present(row) ? 1 : 0;
    column.null_count = s.rows - present;
    return column;
}

}  // namespace

ColumnRules ColumnRules::recording() {
    ColumnRules rules;
    rules.rename_reserved = false;
    rules.bare_values = false;
    rules.binary_protocols = false;
    rules.bytes_column = false;
    rules.python_text = true;
    rules.max_columns = 1024 + 1;
    rules.max_depth = SensorMessage::kPayloadCapacity / 2;
    return rules;
}

ColumnBuilder::ColumnBuilder() = default;
ColumnBuilder::ColumnBuilder(const ColumnRules& rules) : rules_(rules) {}
ColumnBuilder::~ColumnBuilder() = default;

namespace {

// Whether the record's zero-terminated source id is `id`, without scanning the whole field.
bool same_source(const SensorMessage& record, const std::string& id) {
    if (id.size() >= SensorMessage::kSourceIdSize) return record.source_id_text() == id;
    return std::memcmp(record.source_id, id.data(), id.size()) == 0 &&
           record.source_id[id.size()] == '\0';
}

}  // namespace

ColumnBuilder::Source& ColumnBuilder::source_of(const SensorMessage& record) {
    if (last_source_ >= sources_.size() || !same_source(record, sources_[last_source_]->id)) {
        const std::string id(record.source_id_text());
        const auto found = source_index_.find(id);
        if (found != source_index_.end()) {
            last_source_ = found->second;
        } else {
            std::unique_ptr<Source> source;
            if (spare_.empty()) {
                source = std::make_unique<Source>();
            } else {
                source = std::move(spare_.back());
                spare_.pop_back();
            }
            source->id = id;
            source->protocol = std::string(record.protocol_text());
            last_source_ = sources_.size();
            source_index_.emplace(source->id, last_source_);
            sources_.push_back(std::move(source));
        }
    }
    return *sources_[last_source_];
}

void ColumnBuilder::add_row(Source& s, std::string_view text, double timestamp, bool binary) {
    // Without bare values, only a payload that opens a container is parsed (json.loads of the
    // payloads that start with '{' or '[', as a recording always read them).
    const bool opens = !text.empty() && (text.front() == '{' || text.front() == '[');
    const bool parse = !binary && (rules_.bare_values || opens);
    if (!(parse && RowParser(s, rules_, values_parsed_).parse(text)) && rules_.bytes_column) {
        if (s.bytes_column == kNone) {
            s.bytes_column = s.columns.size();
            s.columns.push_back(PendingColumn{"payload", take_cells(s)});
        }
        std::uint32_t offset = 0;
        if (is_external(s, text)) {
            offset = static_cast<std::uint32_t>(text.data() - s.external.data());
        } else {
            offset = arena_end(s);
            s.arena.append(text);
        }
        s.columns[s.bytes_column].cells.push_back(
            Cell{s.rows, offset, static_cast<std::uint32_t>(text.size()), Leaf::kBytes, 0.0});
    }
    s.timestamps.push_back(timestamp);
    ++s.rows;
}

namespace {

std::string_view payload_text(const SensorMessage& record) {
    const auto payload = record.payload_bytes();
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

}  // namespace

bool ColumnBuilder::is_binary(const SensorMessage& record) const {
    // SPI and I2C payloads are register bytes whatever they happen to look like.
    return rules_.binary_protocols && (std::memcmp(record.protocol, "spi", 4) == 0 ||
                                       std::memcmp(record.protocol, "i2c", 4) == 0);
}

bool ColumnBuilder::add_noted_row(Source& s, std::string_view text, double timestamp,
                                  const PayloadNote& note, const ShapeTable& shapes) {
    if (note.shape != s.shape) {
        const ShapeTable::Shape* shape = shapes.find(note.shape);
        if (shape == nullptr || shape->names.size() != note.count) return false;
        s.shape_columns.clear();
        for (const std::string& name : shape->names) {
            s.shape_columns.push_back(find_or_add_column(s, name, rules_));
        }
        s.shape = note.shape;
    }
    if (note.count != s.shape_columns.size()) return false;
    for (std::uint32_t k = 0; k < note.count; ++k) {
        if (note.text[k].offset + note.text[k].length > text.size()) return false;
    }
    // The payload is kept as the parser keeps it: a column that turns out to be text takes
    // the values' own JSON text from it.
    const auto base = arena_end(s);
    s.arena.append(text);
    for (std::uint32_t k = 0; k < note.count; ++k) {
        const std::size_t column = s.shape_columns[k];
        if (column == kNone) {
            ++s.fields_dropped;
            continue;
        }
        const PayloadNote::Span at = note.text[k];
        const char first = text[at.offset];
        const Leaf kind = first == 't' ? Leaf::kTrue : first == 'f' ? Leaf::kFalse : Leaf::kNumber;
        if (kind == Leaf::kNumber) ++values_parsed_;
        s.columns[column].cells.push_back(
            Cell{s.rows, base + at.offset, at.length, kind, note.values[k]});
    }
    s.timestamps.push_back(timestamp);
    ++s.rows;
    return true;
}

void ColumnBuilder::add(std::span<const SensorMessage> records, std::span<const PayloadNote> notes,
                        const ShapeTable& shapes) {
    if (notes.size() != records.size()) {
        add(records);
        return;
    }
    // The records and notes were written by other cores and lie far apart (a record is 624
    // bytes): ask for the lines a row reads a few rows ahead, so the misses overlap.
    constexpr std::size_t kAhead = 10;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + kAhead < records.size()) {
            const auto* ahead = reinterpret_cast<const char*>(&records[i + kAhead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
            __builtin_prefetch(&notes[i + kAhead]);
            __builtin_prefetch(reinterpret_cast<const char*>(&notes[i + kAhead]) + 64);
        }
        const SensorMessage& record = records[i];
        Source& s = source_of(record);
        const std::string_view text = payload_text(record);
        const bool binary = is_binary(record);
        if (notes[i].shape != 0 && !binary &&
            add_noted_row(s, text, record.timestamp, notes[i], shapes)) {
            continue;
        }
        add_row(s, text, record.timestamp, binary);
    }
}

void ColumnBuilder::add(std::span<const SensorMessage> records) {
    for (const SensorMessage& record : records) {
        add_row(source_of(record), payload_text(record), record.timestamp, is_binary(record));
    }
}

ColumnBuilder::Source& ColumnBuilder::payload_source() {
    if (sources_.empty()) {
        sources_.push_back(std::make_unique<Source>());
        source_index_.emplace(std::string(), 0);
    }
    return *sources_.front();
}

void ColumnBuilder::add_payload(std::string_view payload) {
    add_row(payload_source(), payload, kAbsent, false);
}

void ColumnBuilder::add_payloads(std::string_view data, std::span<const std::int32_t> offsets) {
    Source& s = payload_source();
    // Texts before these payloads are in the arena, which then counts from the payloads' end:
    // only a builder without any may read the payloads in place.
    if (s.external.empty() && s.arena.empty()) s.external = data;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        add_row(s, data.substr(offsets[i], offsets[i + 1] - offsets[i]), kAbsent, false);
    }
}

namespace {

// Scratch memory a spare source holds.
std::size_t spare_bytes(const ColumnBuilder::Source& s) {
    std::size_t bytes = s.arena.capacity();
    for (const auto& cells : s.spare_cells) bytes += cells.capacity() * sizeof(Cell);
    return bytes;
}

}  // namespace

std::vector<std::shared_ptr<SourceColumns>> ColumnBuilder::finish() {
    std::size_t kept = 0;  // scratch bytes the spare sources hold
    for (const auto& spare : spare_) kept += spare_bytes(*spare);
    std::vector<std::shared_ptr<SourceColumns>> out;
    out.reserve(sources_.size());
    for (auto& s : sources_) {
        auto result = std::make_shared<SourceColumns>();
        result->source_id = s->id;
        result->protocol = s->protocol;
        result->rows = s->rows;
        result->fields_dropped = s->fields_dropped;
        result->columns.reserve(s->columns.size() + 1);
        Column timestamp;
        timestamp.name = "timestamp";
        timestamp.numbers = std::move(s->timestamps);
        result->columns.push_back(std::move(timestamp));
        for (std::size_t c = 0; c < s->columns.size(); ++c) {
            result->columns.push_back(
                finish_column(s->columns[c], *s, c == s->bytes_column, rules_));
        }
        out.push_back(std::move(result));
        recycle(std::move(s), kept);
    }
    sources_.clear();
    source_index_.clear();
    last_source_ = 0;
    return out;
}

void ColumnBuilder::recycle(std::unique_ptr<Source> s, std::size_t& kept) {
    // Kept: a few sources' scratch, up to kKeptBytes in all. A batch of huge payload texts or
    // thousands of columns gives the rest of its memory back.
    constexpr std::size_t kSpareSources = 16;
    constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
    if (spare_.size() >= kSpareSources) return;
    // A fresh source that inherits only the scratch: the cell vectors (the ones it still had
    // spare, then its columns'), the arena, and room for as many timestamps as this batch had.
    auto fresh = std::make_unique<Source>();
    for (PendingColumn& column : s->columns) s->spare_cells.push_back(std::move(column.cells));
    for (auto& cells : s->spare_cells) {
        const std::size_t bytes = cells.capacity() * sizeof(Cell);
        if (kept + bytes > kKeptBytes) continue;
        cells.clear();
        fresh->spare_cells.push_back(std::move(cells));
        kept += bytes;
    }
    if (kept + s->arena.capacity() <= kKeptBytes) {
        kept += s->arena.capacity();
        fresh->arena = std::move(s->arena);
        fresh->arena.clear();
    }
    fresh->timestamps.reserve(s->rows);
    spare_.push_back(std::move(fresh));
}

std::vector<std::shared_ptr<SourceColumns>> ColumnBuilder::split(
    std::span<const SensorMessage> records) {
    std::vector<std::shared_ptr<SourceColumns>> out;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t last = 0;
    // Per source: its columns (timestamp, payload) and its protocols, one per row, kept until
    // a record names another protocol than the source's first.
    std::vector<std::vector<std::string_view>> protocols;
    for (const SensorMessage& record : records) {
        if (out.empty() || !same_source(record, out[last]->source_id)) {
            const std::string id(record.source_id_text());
            const auto found = index.find(id);
            if (found != index.end()) {
                last = found->second;
            } else {
                auto source = std::make_shared<SourceColumns>();
                source->source_id = id;
                source->protocol = std::string(record.protocol_text());
                Column timestamp;
                timestamp.name = "timestamp";
                source->columns.push_back(std::move(timestamp));
                source->columns.push_back(bytes_column("payload"));
                last = out.size();
                index.emplace(id, last);
                out.push_back(std::move(source));
                protocols.emplace_back();
            }
        }
        SourceColumns& s = *out[last];
        s.columns[0].numbers.push_back(record.timestamp);
        const auto payload = record.payload_bytes();
        append_bytes(s.columns[1], {reinterpret_cast<const char*>(payload.data()), payload.size()});
        protocols[last].push_back(record.protocol_text());
        ++s.rows;
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        SourceColumns& s = *out[k];
        const auto& seen = protocols[k];
        const bool one = std::all_of(seen.begin(), seen.end(),
                                     [&](std::string_view p) { return p == s.protocol; });
        if (!one) {
            Column protocol = bytes_column("protocol");
            for (const std::string_view p : seen) append_bytes(protocol, p);
            s.columns.push_back(std::move(protocol));
        }
        for (Column& column : s.columns) {
            if (column.kind == Column::Kind::kBytes) column.validity.assign((s.rows + 7) / 8, 0xFF);
        }
    }
    return out;
}

}  // namespace velto
