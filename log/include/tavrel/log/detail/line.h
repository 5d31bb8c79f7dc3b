#pragma once

// The text of one log line, apart from any sink, so that its exact form can be checked with a
// fixed time.

#include <tavrel/log/log.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tavrel::log::detail {

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", the time in UTC truncated to the second.
// The message is written as given.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
    std::string_view message);

} // namespace tavrel::log::detail
