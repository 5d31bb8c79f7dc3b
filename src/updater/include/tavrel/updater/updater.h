#pragma once

// The update flow that the tray's Check for Updates starts: ask the shell's updater whether a
// newer version is published, ask the user, install, restart. Every outcome is told in a dialog
// and logged. Nothing else starts it: there is no check at start and none on a timer.
//   check_for_updates      one run of the flow, as a task
//   show_dialog_blocking   the outcome dialog, shown from the blocking pool and awaited
//   show_update_message    the outcome dialog (blocking)
//   confirm_update_install the question dialog (blocking); true for "Yes"

#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/dialog.h>

#include <string>

namespace tavrel::updater {

runtime::Task<void> check_for_updates(shell::AppHandle app);

runtime::Task<void> show_dialog_blocking(shell::AppHandle app, std::string text, shell::MessageKind kind);
void show_update_message(shell::AppHandle const& app, std::string const& text, shell::MessageKind kind);
bool confirm_update_install(shell::AppHandle const& app, std::string const& text);

} // namespace tavrel::updater
