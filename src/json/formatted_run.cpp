/*
 * Formats each record once into one shared text and records where every line ends, so any line can
 * be sliced back out.
 */
#include "json/formatted_run.hpp"

namespace velto {

void FormattedRun::assign(std::span<const SensorMessage> records, JsonLinesFormatter& formatter) {
    records_ = records;
    text_.clear();
    ends_.clear();
    ends_.reserve(records.size());
    for (const SensorMessage& msg : records) {
        formatter.append_line(msg, text_);
        ends_.push_back(text_.size());
    }
}

}  // namespace velto
