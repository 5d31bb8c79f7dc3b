#pragma once

// The update flow that the tray's Check for Updates starts: ask the shell's updater whether a
// newer version is published, ask the user, install, restart. Every outcome is told in a dialog
// and logged. Nothing else starts it: there is no check at start and none on a timer.
//   check_for_updates      one run of the flow, as a task
//   show_dialog_blocking   the outcome dialog, awaited until it is closed
//   confirm_update_install the question dialog, awaited; true for "Yes"
//
// The dialogs are awaited on the main loop and hold no thread while they are open.

#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/dialog.h>

#include <string>

namespace tavrel::updater {

runtime::Task<void> check_for_updates(shell::AppHandle app);

runtime::Task<void> show_dialog_blocking(shell::AppHandle app, std::string text, shell::MessageKind kind);
runtime::Task<bool> confirm_update_install(shell::AppHandle app, std::string text);

} // namespace tavrel::updater
