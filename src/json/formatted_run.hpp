// A run of records with their JSON lines, formatted once: the drain formats each drained run into
// one of these, and every output that passes lines on (a descriptor, a broker, the live view)
// takes the same bytes instead of formatting the records again. The lines lie end to end in one
// text, each ending in '\n', in the order of the records. Reused from run to run, so a steady
// drain allocates nothing; one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sensor_message.hpp"
#include "json/json_lines_formatter.hpp"

namespace velto {

class FormattedRun {
public:
    /// Formats `records`, which must outlive this run's use; replaces what the run held.
    void assign(std::span<const SensorMessage> records, JsonLinesFormatter& formatter);

    std::span<const SensorMessage> records() const noexcept { return records_; }
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    /// The line of record `i`, its newline included.
    std::string_view line(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    /// Every line, one after another.
    std::string_view text() const noexcept { return text_; }

private:
    std::span<const SensorMessage> records_;
    std::string text_;
    std::vector<std::size_t> ends_;  // where each record's line ends in text_
};

}  // namespace velto
