#pragma once

// JSON reading rules shared by the services (nlohmann::json underneath).

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tavrel::base {

// A service answer's body: its JSON value, or null when the text is not JSON (an empty body, an
// HTML error page). A key repeated within one object keeps its last value.
nlohmann::json parse_json_or_null(std::string_view text);

// A stored record's text, read strictly: nothing when the text is not one JSON value (text after
// the value included). A key that occurs more than once within one object is kept as a discarded
// value (is_discarded()), so that a record reader that needs that key refuses it while a reader
// that ignores the key is not disturbed.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The string held by `object[key]`, or nothing when `value` is no object or the key holds no
// string.
std::optional<std::string> string_member(nlohmann::json const& value, std::string_view key);

} // namespace tavrel::base
