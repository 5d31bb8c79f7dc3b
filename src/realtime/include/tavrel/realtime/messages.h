#pragma once

// The messages of the event stream: system events about the connection itself, and user events
// (the application's messages on a channel). One message is one JSON text.
//
// A system event is an object whose "type" names one of "connected", "reconnect", "error",
// "disconnected", "ping", or an array whose first element is that name followed by the
// variant's fields in order. A user event is an object with "id", "event", "channel" (strings)
// and "data" (any value, null when absent), or an array of exactly those four in that order.
// A message that reads as a system event is never taken as a user event.

#include <tavrel/realtime/connection_status.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::realtime {

struct UserEvent {
    std::string id;
    nlohmann::json data; // null when the message has none
    std::string event;
    std::string channel;
};

// The last event id seen on each channel.
using Cursors = std::map<std::string, std::string, std::less<>>;

// The realtime client's only view of the rest of the agent. Every operation is called on the
// client's task and must return promptly.
class RealtimeHandler {
public:
    virtual ~RealtimeHandler() = default;
    // The token for the Authorization header of the next connection attempt.
    virtual std::optional<std::string> access_token() = 0;
    virtual void on_status(ConnectionStatus status) = 0;
    virtual void on_event(UserEvent event) = 0;
};

struct MessageOutcome {
    bool reconnect_requested { false };
    std::uint64_t timestamp { 0 }; // milliseconds; meaningful only with reconnect_requested

    bool operator==(MessageOutcome const&) const = default;
};

// A reconnect event's timestamp as whole milliseconds: the fraction cut off toward zero,
// negative values 0, values of 2^64 or more the largest value.
std::uint64_t timestamp_millis(double timestamp);

// Handles one complete message: updates `cursors`, hands user events to `handler`, logs what it
// skips, and says whether the server asked for a reconnect.
MessageOutcome handle_sse_message(std::string_view message, Cursors& cursors, RealtimeHandler& handler);

} // namespace tavrel::realtime
