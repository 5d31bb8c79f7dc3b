#include <tavrel/base/json.h>

#include <set>
#include <string>
#include <vector>

namespace tavrel::base {

namespace {

using nlohmann::json;

// The keys seen so far in one open object, and those that came again.
struct ObjectKeys {
    std::set<std::string> seen;
    std::set<std::string> repeated;
};

} // namespace

json parse_json_or_null(std::string_view text)
{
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

} // namespace tavrel::base
