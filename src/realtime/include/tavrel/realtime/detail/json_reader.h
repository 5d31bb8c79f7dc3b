#pragma once

// A quick reader for the common JSON of the event stream, in front of nlohmann's parser.
//
// nlohmann's lexer reads a byte at a time and keeps a copy of every token for its error texts,
// which makes parsing most of the cost of a print event. This reader builds the same
// nlohmann::json value in one tight pass, but only for texts it is sure about: anything it does not
// take (every error, an escaped lone surrogate, an integer outside 64 bits, a number that does not
// read back exactly, nesting deeper than base::max_json_depth, a leading byte-order mark) is left
// to base::parse_json, which decides and words the error.
// So a text it reads gives exactly the value, the number types included, that nlohmann gives.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tavrel::realtime::detail {

// `text` as one JSON value with optional JSON white space around it, or none when the text has
// to go to nlohmann's parser.
std::optional<nlohmann::json> read_common_json(std::string_view text);

} // namespace tavrel::realtime::detail
