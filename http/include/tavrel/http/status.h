#pragma once

// HTTP status codes as the agent's log lines name them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::http {

// The standard reason phrase of a status code ("Unauthorized" for 401); none for a code that has
// no registered phrase.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The code and its reason phrase, "401 Unauthorized"; a code without a standard phrase is
// followed by "<unknown status code>".
std::string status_text(std::uint16_t status);

} // namespace tavrel::http
