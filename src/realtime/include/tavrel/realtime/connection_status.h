#pragma once

// The state of the realtime connection as the page and the tray show it.

#include <cstdint>
#include <string_view>

namespace tavrel::realtime {

enum class ConnectionStatus : std::uint8_t {
    Connected = 0,
    Connecting = 1,
    Disconnected = 2,
    Error = 3,
};

// "connected", "connecting", "disconnected", "error": the text of events and command results.
std::string_view wire_text(ConnectionStatus status);
// "Connected", "Connecting", "Disconnected", "Error": the text of the log line.
std::string_view log_text(ConnectionStatus status);

} // namespace tavrel::realtime
