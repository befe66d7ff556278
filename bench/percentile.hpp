// The nearest-rank percentile of sorted samples, shared by the load programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace strovik::bench {

template <class T>
T percentile(const std::vector<T>& sorted, double p) {
    if (sorted.empty()) return T{};
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace strovik::bench
