#pragma once

// The agent's tray icon `main`: its menu as a function of the session and the connection status,
// the handlers of menu clicks and icon clicks, and the two background actions of the menu.
//   TrayMenuEntry          one element of the menu list: an item or a separator
//   tray_menu_entries      the list for a session state and a connection status
//   build_tray_menu        the shell's menu for the application's current state
//   refresh_tray_menu      rebuilds the icon's menu; from any task
//   on_tray_menu_event     a click on a menu item (main thread)
//   on_tray_icon_event     an event of the icon itself (main thread)
//   tray_sign_out          signs out, then shows the window
//   tray_sync_printers     publishes the printer list and tells the outcome in a dialog
//   show_message_dialog    a dialog that nobody waits for

#include <tavrel/jobs/print_service.h>
#include <tavrel/realtime/connection_status.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/dialog.h>
#include <tavrel/shell/tray.h>
#include <tavrel/sync/printer_sync.h>

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::tray {

inline constexpr std::string_view tray_icon_id = "main";

struct TrayMenuItem {
    std::string text;
    std::string id;
    bool enabled { true };

    bool operator==(TrayMenuItem const&) const = default;
};
struct TrayMenuSeparator {
    bool operator==(TrayMenuSeparator const&) const = default;
};
using TrayMenuEntry = std::variant<TrayMenuItem, TrayMenuSeparator>;

enum class SessionState {
    SignedOut,
    SignedIn,
};

// An enabled item with that id and text.
TrayMenuEntry menu_item_text(std::string_view id, std::string_view text);
// "Status: Connected", "Status: Connecting...", "Status: Disconnected", "Status: Error".
std::string_view status_line_text(realtime::ConnectionStatus status);
std::vector<TrayMenuEntry> tray_menu_entries(SessionState session, realtime::ConnectionStatus status);

Result<shell::Menu> build_tray_menu(shell::AppHandle const& app);
void refresh_tray_menu(shell::AppHandle const& app);

void on_tray_menu_event(shell::AppHandle const& app, shell::MenuEvent const& event);
void on_tray_icon_event(shell::AppHandle const& app, shell::TrayIconEvent const& event);

runtime::Task<void> tray_sign_out(shell::AppHandle app);
runtime::Task<void> tray_sync_printers(shell::AppHandle app);

// The About dialog's text for the package version.
std::string about_text(shell::SemanticVersion const& version);

// The kind and text of the Sync Printers dialog for a sync's outcome.
struct SyncMessage {
    shell::MessageKind kind { shell::MessageKind::Info };
    std::string text;
};
SyncMessage sync_outcome_message(Result<sync::SyncResult> const& outcome);

// Shows a dialog with the single OK button and returns at once; the answer is dropped.
void show_message_dialog(shell::AppHandle const& app, shell::MessageKind kind, std::string title, std::string text);

} // namespace tavrel::tray
