#pragma once

// The value below which `fraction` of the samples lie (nearest rank); `values` is not empty.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavrel::bench {

inline double percentile(std::vector<double> values, double fraction)
{
    std::ranges::sort(values);
    auto const index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

} // namespace tavrel::bench
