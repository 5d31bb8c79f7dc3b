#pragma once

// The platform half of the message dialogs; one implementation per platform (gtk/, win32/).

#include <tavrel/shell/dialog.h>

#include <functional>

namespace tavrel::shell {

class AppCore;

// Shows `dialog` without a parent window and returns; main thread only. `on_answer` runs once,
// on the main thread, when the dialog closes.
void show_native_message(AppCore& core, MessageDialog const& dialog, std::function<void(DialogAnswer)> on_answer);

} // namespace tavrel::shell
