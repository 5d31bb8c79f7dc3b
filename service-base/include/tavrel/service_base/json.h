#pragma once

// JSON reading rules shared by the services (nlohmann::json underneath).

#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::service_base {

// The deepest nesting of arrays and objects that JSON from outside the agent may have. No real
// payload comes near it (a receipt nests fewer than ten levels), and a value within it can be
// copied, compared and written: nlohmann::json does those recursively, and a value nested about
// 100,000 levels deep overflows a thread's stack.
inline constexpr std::size_t max_json_depth = 64;

// Why `text` is refused before the JSON parser sees it: a byte-order mark in front of the value
// (only JSON white space may surround it, while nlohmann's parser skips a leading mark), or
// arrays and objects nested deeper than max_json_depth. Nothing when the parser may have it.
// Every reader of JSON that comes from outside (stream messages, the page's command arguments,
// service answers) asks this first, so that no over-deep value is ever built.
std::optional<std::string> json_text_fault(std::string_view text);

// `text` as one JSON value with optional JSON white space around it, or what is wrong with it:
// the json_text_fault, else the parser's own description.
Result<nlohmann::json> parse_json(std::string_view text);

// A service answer's body: its JSON value, or null when parse_json refuses it (an empty body, an
// HTML error page). A key repeated within one object keeps its last value.
nlohmann::json parse_json_or_null(std::string_view text);

// A stored record's text, read strictly: nothing when parse_json would refuse the text (text after
// the value included). A key that occurs more than once within one object is kept as a discarded
// value (is_discarded()), so that a record reader that needs that key refuses it while a reader
// that ignores the key is not disturbed.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The string held by `object[key]`, or nothing when `value` is no object or the key holds no
// string.
std::optional<std::string> string_member(nlohmann::json const& value, std::string_view key);

} // namespace tavrel::service_base
