// Formats SensorMessage records as the JSON lines that `velto run` writes, byte for byte as the
// Python reference formatter does: keys source_id, protocol, timestamp, then "payload" holding the
// payload's JSON value when the payload is JSON text as Python's json.loads reads it, else
// "payload_base64"; compact separators, Python's float repr and Python's json escaping. Plain C++
// with no Python inside. One formatter per thread: it keeps scratch space between calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/sensor_message.hpp"

namespace velto {

class JsonLinesFormatter {
public:
    /// Appends the record's line, ending in '\n', to `out`.
    void append_line(const SensorMessage& msg, std::string& out);

    /// Where one member of an object being written landed in the output.
    struct Member {
        std::size_t key_begin, key_end, value_begin, value_end;
    };

private:
    // Appends `{"source_id":...,"protocol":...,"timestamp":` for `msg`.
    void append_head(const SensorMessage& msg, bool ascii, std::string& out);

    // The members of every object open at the moment, innermost last: an object whose keys
    // repeat is rewritten from them when it closes, keeping each key where it first came with the
    // value it came with last, as a Python dict does.
    std::vector<Member> members_;
    std::string rewrite_;
    // The head of the last line written without ensure_ascii and the two fields it came from:
    // the records of a drain mostly share their source, so most heads are one compare and one
    // copy. Fields that differ only past their terminators just miss the cache.
    char head_source_[sizeof(SensorMessage::source_id)]{};
    char head_protocol_[sizeof(SensorMessage::protocol)]{};
    std::string head_;
};

}  // namespace velto
