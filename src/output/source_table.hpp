// Per-source entries of a drain's outputs, kept in the order the source ids first came. A run of
// drained records usually repeats the source of the record before, so the entry found last is
// tried first; the rest is a short linear search (a runtime has a handful of sources).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

template <typename Entry>
class SourceTable {
public:
    /// The entry of `id`, added value-initialised the first time the id comes.
    Entry& at(std::string_view id) {
        if (last_ < entries_.size() && entries_[last_].first == id) return entries_[last_].second;
        std::size_t i = 0;
        while (i < entries_.size() && entries_[i].first != id) ++i;
        if (i == entries_.size()) entries_.emplace_back(std::string(id), Entry{});
        last_ = i;
        return entries_[i].second;
    }

    const std::vector<std::pair<std::string, Entry>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, Entry>> entries_;
    std::size_t last_ = 0;
};

}  // namespace velto
