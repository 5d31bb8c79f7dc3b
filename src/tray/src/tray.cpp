/*
 * Turns the application's session and connection state into the tray icon's menu and acts on
 * clicks on it. tray_menu_entries builds a plain list of items and separators from a session state
 * and a connection status. build_tray_menu reads both values from the app's services and converts
 * that list into the shell's menu, which refresh_tray_menu installs on the icon. Menu clicks are
 * dispatched by item id. Quick actions run in place, while sign-out, printer sync and the update
 * check are spawned as tasks that report back through dialogs nobody waits for.
 */
#include <tavrel/tray/tray.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/http/client.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/session/account.h>
#include <tavrel/session/application.h>
#include <tavrel/updater/updater.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace tavrel::tray {

TrayMenuEntry menu_item_text(std::string_view id, std::string_view text)
{
    return TrayMenuItem { .text = std::string(text), .id = std::string(id), .enabled = true };
}

// Error and any value outside the four named ones share the final return, because the Error case
// only breaks out of the switch.
std::string_view status_line_text(realtime::ConnectionStatus status)
{
    switch (status) {
    case realtime::ConnectionStatus::Connected:
        return "Status: Connected";
    case realtime::ConnectionStatus::Connecting:
        return "Status: Connecting...";
    case realtime::ConnectionStatus::Disconnected:
        return "Status: Disconnected";
    case realtime::ConnectionStatus::Error:
        break;
    }
    return "Status: Error";
}

// Signed in and Connected gives 13 entries: Show Window, the disabled status line, Sign Out, Sync
// Printers, Check for Updates, About and Exit, with a separator between each pair. Any other
// status adds Reconnect after the status line, for 14. Signed out gives 9, with Sign In in place
// of the whole signed-in block.
std::vector<TrayMenuEntry> tray_menu_entries(SessionState session, realtime::ConnectionStatus status)
{
    std::vector<TrayMenuEntry> entries;
    entries.push_back(menu_item_text("show-window", "Show Window"));
    entries.push_back(TrayMenuSeparator {});
    if (session == SessionState::SignedIn) {
        // The status line has the id "status" but is disabled, and on_tray_menu_event has no
        // branch for it.
        entries.push_back(TrayMenuItem { .text = std::string(status_line_text(status)), .id = "status", .enabled = false });
        if (status != realtime::ConnectionStatus::Connected)
            entries.push_back(menu_item_text("reconnect-realtime", "Reconnect"));
        entries.push_back(TrayMenuSeparator {});
        entries.push_back(menu_item_text("sign-out", "Sign Out"));
        entries.push_back(TrayMenuSeparator {});
        entries.push_back(menu_item_text("sync-printers", "Sync Printers"));
    } else {
        entries.push_back(menu_item_text("sign-in", "Sign In"));
    }
    entries.push_back(TrayMenuSeparator {});
    entries.push_back(menu_item_text("check-updates", "Check for Updates"));
    entries.push_back(TrayMenuSeparator {});
    entries.push_back(menu_item_text("about", "About"));
    entries.push_back(TrayMenuSeparator {});
    entries.push_back(menu_item_text("exit", "Exit"));
    return entries;
}

Result<shell::Menu> build_tray_menu(shell::AppHandle const& app)
{
    // Each service is asked once, for a copy, under its own lock; neither is held while the menu
    // is built. Until the stored session is loaded nobody counts as signed in.
    auto const auth = app.try_state<auth::AuthService>();
    // A missing auth service and a service with no current user both count as signed out.
    auto const session = auth && auth->current_user() ? SessionState::SignedIn : SessionState::SignedOut;
    auto const print = app.try_state<jobs::PrintService>();
    // Without a print service the status is Disconnected, so a signed-in menu then offers
    // Reconnect, and its click does nothing while that service is absent.
    auto const status = print ? jobs::connection_status(*print) : realtime::ConnectionStatus::Disconnected;

    shell::Menu menu;
    // The range-for keeps the temporary list alive, so its strings can be moved into the shell
    // items instead of copied.
    for (auto& entry : tray_menu_entries(session, status)) {
        if (auto* item = std::get_if<TrayMenuItem>(&entry))
            menu.entries.emplace_back(shell::MenuItem { .id = std::move(item->id), .text = std::move(item->text), .enabled = item->enabled });
        else
            menu.entries.emplace_back(shell::MenuSeparator {});
    }
    return menu;
}

void refresh_tray_menu(shell::AppHandle const& app)
{
    // When no icon is registered under tray_icon_id there is nothing to update, and the menu is
    // not built.
    auto icon = shell::tray_by_id(app, tray_icon_id);
    if (!icon)
        return;
    auto menu = build_tray_menu(app);
    if (!menu) {
        log::error(identity::log_target::tray, "[tray] Failed to build menu: {}", menu.error());
        return;
    }
    // A failure to build or to install the menu is only logged, and the icon keeps its previous
    // menu.
    if (auto updated = icon->set_menu(std::move(*menu)); !updated)
        log::error(identity::log_target::tray, "[tray] Failed to update menu: {}", updated.error());
}

void on_tray_menu_event(shell::AppHandle const& app, shell::MenuEvent const& event)
{
    // Ids come from tray_menu_entries; an id with no branch here, such as "status", is ignored.
    auto const& id = event.id;
    if (id == "exit") {
        app.exit(0);
    } else if (id == "about") {
        show_message_dialog(app, shell::MessageKind::Info, "About", about_text(app.context().package.version));
    } else if (id == "sign-in" || id == "show-window") {
        session::show_main_window(app);
    } else if (id == "sign-out") {
        // Long actions are spawned on the runtime so the click handler returns at once; each task
        // takes its AppHandle by value into its own frame.
        app.runtime().spawn(tray_sign_out(app));
    } else if (id == "sync-printers") {
        app.runtime().spawn(tray_sync_printers(app));
    } else if (id == "check-updates") {
        app.runtime().spawn(updater::check_for_updates(app));
    } else if (id == "reconnect-realtime") {
        if (auto print = app.try_state<jobs::PrintService>())
            jobs::manual_reconnect(*print);
    }
}

void on_tray_icon_event(shell::AppHandle const& app, shell::TrayIconEvent const& event)
{
    // The release of a left click; the right click opens the menu through the shell.
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left
        && event.state == shell::MouseButtonState::Up)
        session::show_main_window(app);
}

runtime::Task<void> tray_sign_out(shell::AppHandle app)
{
    // The menu follows through the listener restart inside the sign-out.
    co_await session::perform_sign_out(app);
    session::show_main_window(app);
}

runtime::Task<void> tray_sync_printers(shell::AppHandle app)
{
    // Starts as the "Not authenticated" error, which is what the dialog shows when no auth service
    // is registered.
    Result<sync::SyncResult> outcome = std::unexpected(std::string("Not authenticated"));
    auto auth = app.try_state<auth::AuthService>();
    // Not the account service's client: the sync goes out without its user agent, under the HTTP
    // client's default time-out.
    auto client = http::Client::create(app.shared_runtime());
    // The client is created before auth is checked, so a client failure is reported even when
    // there is no auth service.
    if (!client)
        outcome = std::unexpected(std::move(client.error()));
    else if (auth)
        outcome = co_await sync::run_printer_sync(std::move(auth), std::move(*client));
    auto message = sync_outcome_message(outcome);
    show_message_dialog(app, message.kind, "Sync Printers", std::move(message.text));
}

std::string about_text(shell::SemanticVersion const& version)
{
    return fmt::format("Version: {}\n\nTavrel Printer is a cross-platform printing client that automatically prints receipts "
                       "and documents when connected to Tavrel POS.",
        shell::version_text(version));
}

SyncMessage sync_outcome_message(Result<sync::SyncResult> const& outcome)
{
    using shell::MessageKind;
    // Example: success with synced 3 gives Info "Successfully synced 3 printer(s).". A
    // rate-limited result with retry_after 30 gives Warning "Rate limited. Please try again in 30
    // second(s).".
    if (!outcome)
        return { MessageKind::Error, fmt::format("Failed to sync printers: {}", outcome.error()) };
    auto const& result = *outcome;
    if (result.success)
        return { MessageKind::Info, fmt::format("Successfully synced {} printer(s).", result.synced) };
    // An absent rate_limited counts as false, so such a failed result falls through to the Error
    // text with the failed count.
    if (result.rate_limited.value_or(false)) {
        auto const wait = result.retry_after ? fmt::format(" Please try again in {} second(s).", *result.retry_after)
                                             : std::string(" Please try again later.");
        return { MessageKind::Warning, "Rate limited." + wait };
    }
    return { MessageKind::Error, fmt::format("Failed to sync printers. {} printer(s) could not be synced.", result.failed) };
}

void show_message_dialog(shell::AppHandle const& app, shell::MessageKind kind, std::string title, std::string text)
{
    // show_message carries the dialog to the main thread and returns at once; with no answer
    // handler the user's answer is dropped.
    shell::show_message(app, shell::MessageDialog { .title = std::move(title), .text = std::move(text), .kind = kind, .buttons = {} });
}

} // namespace tavrel::tray
