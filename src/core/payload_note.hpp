// What a producer learnt of a payload while it wrote it, kept beside the record's ring slot: the
// values of a flat JSON object of numbers and booleans, where each value's text lies in the
// payload, and the object's field names as a shape id. A consumer that builds columns then takes
// the values as they are instead of parsing the text a second time. A note is only a shortcut:
// the payload stays the record, and a consumer without the note (or with a note of shape 0)
// parses it as before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto {

struct PayloadNote {
    /// Most values one note carries; an object with more fields gets no note.
    static constexpr std::size_t kMaxValues = 16;

    /// Where one value's JSON text lies in the payload.
    struct Span {
        std::uint16_t offset;
        std::uint16_t length;
    };

    /// 0: nothing learnt. Otherwise the id of the field names in a ShapeTable.
    std::uint32_t shape = 0;
    /// Values in the note, one per name of the shape, in the payload's order.
    std::uint32_t count = 0;
    Span text[kMaxValues];
    /// Each value as float() reads it; 1.0 and 0.0 for true and false.
    double values[kMaxValues];
};

/// The field-name lists of notes, interned: producers ask for an id when a source's field names
/// change (not per record), consumers look an id up. Ids are never reused and the names of an id
/// never change, so a consumer may keep what it found for as long as the table lives. Bounded:
/// once kMaxShapes lists or kMaxNameBytes bytes of names are in, new lists get no id, so a device
/// that sends new keys on every line cannot grow it without end (its records just carry no note).
class ShapeTable {
public:
    static constexpr std::size_t kMaxShapes = 4096;
    static constexpr std::size_t kMaxNameBytes = 1 << 20;

    struct Shape {
        std::vector<std::string> names;
    };

    ShapeTable();
    ShapeTable(const ShapeTable&) = delete;
    ShapeTable& operator=(const ShapeTable&) = delete;

    /// The id of `names` (in order), interning them; 0 when the table is full. Any thread.
    std::uint32_t intern(const std::vector<std::string_view>& names);
    /// The names of `id`, or nullptr for 0 or an id not handed out. Any thread, without a lock.
    const Shape* find(std::uint32_t id) const noexcept;

private:
    std::mutex lock_;  // guards ids_, shapes_ and name_bytes_ for intern()
    std::unordered_map<std::string, std::uint32_t> ids_;  // names joined with '\0'
    std::vector<std::unique_ptr<Shape>> shapes_;
    std::size_t name_bytes_ = 0;
    // Published entries for find(): index id - 1, written once under lock_ with release.
    std::unique_ptr<std::atomic<const Shape*>[]> published_;
};

}  // namespace velto
