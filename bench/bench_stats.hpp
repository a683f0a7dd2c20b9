// What the benchmarks report of repeated rounds: hosts drift within seconds, so a round's figure
// alone says little and the median of several says more.
#pragma once

#include <algorithm>
#include <vector>

namespace velto::bench {

/// The middle value (the upper one of the two middle values for an even count); `values` must
/// not be empty.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace velto::bench
