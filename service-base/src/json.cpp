#include <tavrel/service_base/json.h>
#include <tavrel/result/result.h>

#include <set>
#include <string>
#include <vector>

namespace tavrel::service_base {

namespace {

using nlohmann::json;

// The keys seen so far in one open object, and those that came again.
struct ObjectKeys {
    std::set<std::string> seen;
    std::set<std::string> repeated;
};

} // namespace

// One pass over the bytes that counts open brackets outside strings. On a text that parses, the
// count is the parser's depth; on one that does not, the parser stops at the first fault, and up
// to there the two agree, so nothing deeper than the limit is built either way.
std::optional<std::string> json_text_fault(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return "a byte-order mark before the JSON value";
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const byte = text[at];
        if (in_string) {
            if (byte == '\\')
                ++at;
            else if (byte == '"')
                in_string = false;
            continue;
        }
        switch (byte) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > max_json_depth)
                return "JSON value nested deeper than " + std::to_string(max_json_depth) + " levels";
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

Result<json> parse_json(std::string_view text)
{
    if (auto fault = json_text_fault(text))
        return std::unexpected(std::move(*fault));
    // An integer beyond 64 bits is nlohmann's out_of_range rather than its parse_error.
    try {
        return json::parse(text);
    } catch (json::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

json parse_json_or_null(std::string_view text)
{
    if (json_text_fault(text))
        return nullptr;
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return nullptr;
    return value;
}

// Repeated keys are found with nlohmann's parser callback. The callback is told the depth of every
// event: an object that starts at depth d reports its keys at d + 1 and its end at d. A repeated
// key is refused at its key event, which makes the parser skip the pair and keep the first value;
// at the object's end the key is set to a discarded value.
//
// The parser does not report the end of an object inside a skipped pair, so the open objects are
// kept by depth, and each object start resets its own entry, rather than as a push-and-pop stack.
// A discarded value set this way never reaches the top level: nlohmann treats only a discarded
// result as a syntax error.
std::optional<json> parse_json_strict(std::string_view text)
{
    std::vector<ObjectKeys> open_objects;
    json::parser_callback_t check_keys = [&open_objects](int depth, json::parse_event_t event, json& parsed) {
        auto level = static_cast<std::size_t>(depth);
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.resize(level + 1);
            open_objects[level] = {};
            break;
        case json::parse_event_t::key: {
            auto& keys = open_objects.at(level - 1);
            auto const& key = parsed.get_ref<std::string const&>();
            if (!keys.seen.insert(key).second) {
                keys.repeated.insert(key);
                return false;
            }
            break;
        }
        case json::parse_event_t::object_end:
            for (auto const& key : open_objects.at(level).repeated)
                parsed[key] = json(json::value_t::discarded);
            open_objects.resize(level);
            break;
        default:
            break;
        }
        return true;
    };

    if (json_text_fault(text))
        return std::nullopt;
    json value = json::parse(text, check_keys, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<std::string> string_member(json const& value, std::string_view key)
{
    if (!value.is_object())
        return std::nullopt;
    auto member = value.find(key);
    if (member == value.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

} // namespace tavrel::service_base
