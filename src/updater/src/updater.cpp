#include <tavrel/updater/updater.h>

#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/shell_updater/updater.h>

#include <fmt/format.h>

namespace tavrel::updater {

namespace {

constexpr std::string_view message_title = "Check for Updates";
constexpr std::string_view question_title = "Update Available";
constexpr auto target = identity::log_target::updater;

std::string const& up_to_date_text()
{
    static std::string const text = fmt::format("You are running the latest version of {}.", identity::product_name);
    return text;
}

// Obtaining the updater and its check fail alike for the user.
runtime::Task<Result<std::optional<shell::Update>>> check(Result<shell::Updater> const& updater)
{
    if (!updater)
        co_return forward_error(updater);
    co_return co_await updater->check();
}

} // namespace

runtime::Task<void> check_for_updates(shell::AppHandle app)
{
    log::info(target, "[updater] Checking for updates...");
    auto updater = shell::updater(app);
    auto checked = co_await check(updater);
    if (!checked) {
        log::error(target, "[updater] Failed to check for updates: {}", checked.error());
        co_await show_dialog_blocking(app, "An error occurred while checking for updates. Please try again later.", shell::MessageKind::Error);
        co_return;
    }
    if (!*checked) {
        log::info(target, "[updater] No updates available");
        co_await show_dialog_blocking(app, up_to_date_text(), shell::MessageKind::Info);
        co_return;
    }

    auto update = std::move(**checked);
    log::info(target, "[updater] Update available: {}", update.version);
    auto question = fmt::format("A new version ({}) is available. Do you want to download and install it now?", update.version);
    if (!co_await confirm_update_install(app, std::move(question)))
        co_return;

    // The plugin's callbacks report progress to no one: the dialogs tell the outcome.
    shell::DownloadProgress on_progress = [](std::size_t, std::optional<std::uint64_t>) { };
    shell::DownloadFinished on_finished = [] { };
    auto installed = co_await updater->download_and_install(update, std::move(on_progress), std::move(on_finished));
    if (!installed) {
        log::error(target, "[updater] Failed to install update: {}", installed.error());
        co_await show_dialog_blocking(app, fmt::format("The update could not be installed: {}", installed.error()), shell::MessageKind::Error);
        co_return;
    }
    log::info(target, "[updater] Update installed, restarting");
    co_await show_dialog_blocking(app, "The update has been installed. The app will now restart.", shell::MessageKind::Info);
    app.restart();
}

// Each dialog is awaited on the main loop, not on a thread of the blocking pool: dialogs wait
// for a person, and the pool's few threads also carry every print, printer enumeration and
// request, which unanswered dialogs would otherwise starve.
runtime::Task<void> show_dialog_blocking(shell::AppHandle app, std::string text, shell::MessageKind kind)
{
    shell::MessageDialog message { .title = std::string(message_title), .text = std::move(text), .kind = kind, .buttons = {} };
    co_await shell::show_message_until_closed(std::move(app), std::move(message));
}

runtime::Task<bool> confirm_update_install(shell::AppHandle app, std::string text)
{
    shell::MessageDialog question {
        .title = std::string(question_title),
        .text = std::move(text),
        .kind = shell::MessageKind::Info,
        .buttons = { .accept_label = "Yes", .cancel_label = "No" },
    };
    co_return co_await shell::show_message_until_closed(std::move(app), std::move(question)) == shell::DialogAnswer::Accepted;
}

} // namespace tavrel::updater
