#pragma once

// JSON texts nested far deeper than any reader of the agent takes: arrays inside arrays, and a
// print event whose payload is such a value. nlohmann::json copies and writes a value recursively,
// so a value of 100,000 levels overflows a thread's stack wherever it is copied or written; these
// texts show that no reader builds one.

#include <cstddef>
#include <string>

namespace tavrel::test {

// The depths every entry point is tried with: one that crashed a copy, one ten times deeper.
inline constexpr std::size_t over_deep_depths[] = { 100'000, 1'000'000 };

// `depth` arrays, each the only element of the one around it.
inline std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace tavrel::test
