#pragma once

// Menus as one line of text, so that a test compares a whole menu at once and a failure shows
// the whole of it: "id:text" per item ("id:text (disabled)" when disabled), "-" per separator,
// joined by " | ".

#include <tavrel/shell/tray.h>
#include <tavrel/tray/tray.h>

#include <string>
#include <variant>
#include <vector>

namespace tavrel::tray::test {

inline std::string item_text(std::string const& id, std::string const& text, bool enabled)
{
    return id + ":" + text + (enabled ? "" : " (disabled)");
}

inline std::string join_entries(std::vector<std::string> const& parts)
{
    std::string line;
    for (auto const& part : parts)
        line += (line.empty() ? "" : " | ") + part;
    return line;
}

inline std::string menu_text(std::vector<TrayMenuEntry> const& entries)
{
    std::vector<std::string> parts;
    for (auto const& entry : entries) {
        auto const* item = std::get_if<TrayMenuItem>(&entry);
        parts.push_back(item ? item_text(item->id, item->text, item->enabled) : "-");
    }
    return join_entries(parts);
}

inline std::string menu_text(shell::Menu const& menu)
{
    std::vector<std::string> parts;
    for (auto const& entry : menu.entries) {
        auto const* item = std::get_if<shell::MenuItem>(&entry);
        parts.push_back(item ? item_text(item->id, item->text, item->enabled) : "-");
    }
    return join_entries(parts);
}

// The three menus of the agent.
inline constexpr char const* signed_out_menu
    = "show-window:Show Window | - | sign-in:Sign In | - | check-updates:Check for Updates | - | about:About | - | exit:Exit";

inline std::string signed_in_menu(std::string const& status_line, bool reconnect)
{
    return "show-window:Show Window | - | status:" + status_line + " (disabled) | "
        + (reconnect ? "reconnect-realtime:Reconnect | " : "")
        + "- | sign-out:Sign Out | - | sync-printers:Sync Printers | - | check-updates:Check for Updates | - | about:About | - | exit:Exit";
}

} // namespace tavrel::tray::test
