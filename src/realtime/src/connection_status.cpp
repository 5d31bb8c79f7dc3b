/*
 * Maps each connection status to its event text and its log text through one table indexed by the
 * enum's number.
 */
#include <tavrel/realtime/connection_status.h>

#include <array>
#include <cstddef>

namespace tavrel::realtime {

namespace {

struct StatusTexts {
    std::string_view wire;
    std::string_view log;
};

// Indexed by the status's number.
constexpr std::array<StatusTexts, 4> status_texts { {
    { "connected", "Connected" },
    { "connecting", "Connecting" },
    { "disconnected", "Disconnected" },
    { "error", "Error" },
} };

StatusTexts const& texts_of(ConnectionStatus status)
{
    // The enum's values 0 to 3 are the table's indexes, in the same order as its rows.
    return status_texts[static_cast<std::size_t>(status)];
}

} // namespace

std::string_view wire_text(ConnectionStatus status)
{
    return texts_of(status).wire;
}

std::string_view log_text(ConnectionStatus status)
{
    return texts_of(status).log;
}

} // namespace tavrel::realtime
