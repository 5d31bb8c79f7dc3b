#pragma once

// How this module words an operating-system failure: the system's message and its code.

#include <string>
#include <system_error>

namespace tavrel::autostart::detail {

inline std::string os_error_text(std::string const& message, int code)
{
    return message + " (os error " + std::to_string(code) + ")";
}

inline std::string os_error_text(std::error_code error)
{
    return os_error_text(error.message(), error.value());
}

} // namespace tavrel::autostart::detail
