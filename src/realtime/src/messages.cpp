#include <tavrel/realtime/messages.h>

#include <tavrel/service_base/json.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

// A message is parsed once, by service_base::parse_json, which refuses a leading byte-order mark and
// over-deep nesting before nlohmann's parser sees the text. The system-event reading only looks
// at the parsed value; the user-event reading checks every key first and then moves the texts and
// the payload out of it, so that nothing of a print event is copied on its way to the handler.

namespace tavrel::realtime {

namespace {

using nlohmann::json;

enum class SystemTag {
    Connected,
    Reconnect,
    Error,
    Disconnected,
    Ping,
};

struct TagEntry {
    std::string_view name;
    SystemTag tag;
    std::size_t field_count; // fields after the tag, in the array form
};

constexpr std::array<TagEntry, 5> system_tags { {
    { "connected", SystemTag::Connected, 2 },
    { "reconnect", SystemTag::Reconnect, 1 },
    { "error", SystemTag::Error, 1 },
    { "disconnected", SystemTag::Disconnected, 0 },
    { "ping", SystemTag::Ping, 0 },
} };

TagEntry const* tag_entry(json const& tag)
{
    if (!tag.is_string())
        return nullptr;
    auto const& name = tag.get_ref<std::string const&>();
    for (auto const& entry : system_tags) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// A system event as read from the parsed message; its texts point into that value.
struct SystemEvent {
    SystemTag tag;
    std::string const* channel { nullptr }; // Connected
    std::string const* cursor { nullptr };  // Connected, when the cursor is a text
    double timestamp { 0 };                 // Reconnect
    std::string const* error { nullptr };   // Error
};

std::string const* text_of(json const* value)
{
    return value && value->is_string() ? &value->get_ref<std::string const&>() : nullptr;
}

// Reads the variant's fields; `field(index, key)` gives the field's value, or null when absent.
template<typename Field>
std::optional<SystemEvent> read_system_fields(SystemTag tag, Field field)
{
    SystemEvent event { tag };
    switch (tag) {
    case SystemTag::Connected: {
        event.channel = text_of(field(0, "channel"));
        if (!event.channel)
            return std::nullopt;
        auto const* cursor = field(1, "cursor");
        if (cursor && !cursor->is_null()) {
            event.cursor = text_of(cursor);
            if (!event.cursor)
                return std::nullopt;
        }
        return event;
    }
    case SystemTag::Reconnect: {
        auto const* timestamp = field(0, "timestamp");
        if (!timestamp || !timestamp->is_number())
            return std::nullopt;
        event.timestamp = timestamp->template get<double>();
        return event;
    }
    case SystemTag::Error:
        event.error = text_of(field(0, "error"));
        if (!event.error)
            return std::nullopt;
        return event;
    case SystemTag::Disconnected:
    case SystemTag::Ping:
        return event;
    }
    return std::nullopt;
}

// An object tagged by its "type" key, or an array of the tag and then the variant's fields in
// order, with nothing missing and nothing after them.
std::optional<SystemEvent> read_system_event(json const& value)
{
    if (value.is_object()) {
        auto const type = value.find("type");
        auto const* entry = type == value.end() ? nullptr : tag_entry(*type);
        if (!entry)
            return std::nullopt;
        return read_system_fields(entry->tag, [&value](std::size_t, char const* key) -> json const* {
            auto const found = value.find(key);
            return found == value.end() ? nullptr : &*found;
        });
    }
    if (value.is_array() && !value.empty()) {
        auto const* entry = tag_entry(value[0]);
        if (!entry || value.size() != entry->field_count + 1)
            return std::nullopt;
        return read_system_fields(entry->tag, [&value](std::size_t index, char const*) -> json const* {
            return &value[index + 1];
        });
    }
    return std::nullopt;
}

// The four parts of a user event inside the parsed message; `data` is null when absent.
struct UserEventParts {
    json* id;
    json* data;
    json* event;
    json* channel;
};

std::optional<UserEventParts> find_user_event(json& value)
{
    UserEventParts parts {};
    if (value.is_object()) {
        auto const member = [&value](char const* key) -> json* {
            auto const found = value.find(key);
            return found == value.end() ? nullptr : &*found;
        };
        parts = { member("id"), member("data"), member("event"), member("channel") };
    } else if (value.is_array() && value.size() == 4) {
        parts = { &value[0], &value[1], &value[2], &value[3] };
    } else {
        return std::nullopt;
    }
    bool const texts = parts.id && parts.id->is_string() && parts.event && parts.event->is_string() && parts.channel
        && parts.channel->is_string();
    if (!texts)
        return std::nullopt;
    return parts;
}

void set_cursor(Cursors& cursors, std::string const& channel, std::string const& cursor)
{
    if (auto found = cursors.find(channel); found != cursors.end())
        found->second = cursor;
    else
        cursors.emplace(channel, cursor);
}

} // namespace

std::uint64_t timestamp_millis(double timestamp)
{
    // 2^64 as a double is exact; every double below it converts without overflow.
    constexpr double two_to_the_64 = 18446744073709551616.0;
    if (!(timestamp > 0))
        return 0;
    if (timestamp >= two_to_the_64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(timestamp);
}

MessageOutcome handle_sse_message(std::string_view message, Cursors& cursors, RealtimeHandler& handler)
{
    auto parsed = service_base::parse_json(message);
    if (!parsed) {
        log::warn(identity::log_target::realtime, "[realtime] Failed to parse SSE data as JSON: {}", parsed.error());
        return {};
    }
    auto& value = *parsed;

    if (auto const system = read_system_event(value)) {
        switch (system->tag) {
        case SystemTag::Connected:
            if (system->cursor)
                set_cursor(cursors, *system->channel, *system->cursor);
            break;
        case SystemTag::Reconnect:
            return { .reconnect_requested = true, .timestamp = timestamp_millis(system->timestamp) };
        case SystemTag::Error:
            log::warn(identity::log_target::realtime, "[realtime] Server error event: {}", *system->error);
            break;
        case SystemTag::Disconnected:
        case SystemTag::Ping:
            break;
        }
        return {};
    }

    if (auto const parts = find_user_event(value)) {
        UserEvent event;
        event.id = std::move(parts->id->get_ref<std::string&>());
        event.event = std::move(parts->event->get_ref<std::string&>());
        event.channel = std::move(parts->channel->get_ref<std::string&>());
        if (parts->data)
            event.data = std::move(*parts->data);
        set_cursor(cursors, event.channel, event.id);
        handler.on_event(std::move(event));
        return {};
    }

    log::warn(identity::log_target::realtime, "[realtime] Unrecognized message (neither system nor user event)");
    return {};
}

} // namespace tavrel::realtime
