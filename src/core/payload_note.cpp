/*
 * Turns lists of field names into small ids under a mutex, and publishes each new list in a fixed
 * array of atomic pointers indexed by id - 1, so find() reads it without taking the lock.
 */
#include "core/payload_note.hpp"

namespace velto {

ShapeTable::ShapeTable() : published_(new std::atomic<const Shape*>[kMaxShapes]) {
    for (std::size_t i = 0; i < kMaxShapes; ++i) {
        published_[i].store(nullptr, std::memory_order_relaxed);
    }
}

std::uint32_t ShapeTable::intern(const std::vector<std::string_view>& names) {
    std::string key;
    // Each name is followed by a zero byte, so ["ab","c"] gives "ab\0c\0" and ["a","bc"] gives
    // "a\0bc\0", two different keys.
    for (const std::string_view name : names) {
        key.append(name);
        key.push_back('\0');
    }
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = ids_.find(key);
    if (found != ids_.end()) return found->second;
    // This runs after the lookup, so lists already interned still get their id once the table is
    // full.
    if (shapes_.size() >= kMaxShapes || name_bytes_ + key.size() > kMaxNameBytes) return 0;
    auto shape = std::make_unique<Shape>();
    shape->names.assign(names.begin(), names.end());
    // Ids start at 1, which keeps 0 meaning "nothing learnt".
    const auto id = static_cast<std::uint32_t>(shapes_.size() + 1);
    // Release: a consumer that finds the pointer sees the names it points to.
    published_[id - 1].store(shape.get(), std::memory_order_release);
    shapes_.push_back(std::move(shape));
    name_bytes_ += key.size();
    ids_.emplace(std::move(key), id);
    return id;
}

const ShapeTable::Shape* ShapeTable::find(std::uint32_t id) const noexcept {
    if (id == 0 || id > kMaxShapes) return nullptr;
    return published_[id - 1].load(std::memory_order_acquire);
}

}  // namespace velto
