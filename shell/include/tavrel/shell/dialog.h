#pragma once

// Native message dialogs, shown by the shell's "dialog" plugin on the main thread.
//   MessageKind      information, warning or error: the dialog's icon and tone
//   MessageDialog    title, text, kind and buttons of one dialog
//   DialogAnswer     how the user closed it
//   show_message           returns at once; the answer, if wanted, arrives on the main thread
//   show_message_until_closed  a task that ends with the answer; no thread waits for it
//   show_message_blocking  waits for the answer; never on the main thread

#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>

#include <functional>
#include <optional>
#include <string>

namespace tavrel::shell {

enum class MessageKind {
    Info,
    Warning,
    Error,
};

// The dialog's buttons: one accepting button, and optionally a cancelling one. Without labels the
// accepting button is the platform's own "OK".
struct MessageButtons {
    std::optional<std::string> accept_label;
    std::optional<std::string> cancel_label;
};

struct MessageDialog {
    std::string title;
    std::string text;
    MessageKind kind { MessageKind::Info };
    MessageButtons buttons;
};

enum class DialogAnswer {
    Accepted,  // the accepting button
    Cancelled, // the cancelling button
    Closed,    // closed otherwise (the window's close button, Escape), or never shown
};

// Shows `dialog` without a parent window and returns at once. `on_answer` (optional) runs on the
// main thread when the dialog closes. Without a registered DialogPlugin the dialog is dropped.
void show_message(AppHandle const& app, MessageDialog dialog, std::function<void(DialogAnswer)> on_answer = {});

// Shows `dialog`; the awaiting task resumes with the answer when the user closes it. Nothing
// waits in between: the answer comes from the dialog's response on the main thread, so any
// number of open dialogs cost no thread of the runtime. Without a registered DialogPlugin or a
// running loop it shows nothing and answers Closed. An aborted task leaves the dialog open; its
// answer is then dropped.
runtime::Task<DialogAnswer> show_message_until_closed(AppHandle app, MessageDialog dialog);

// Shows `dialog` and waits until the user closes it, holding the calling thread: for threads of
// the caller's own, not the runtime's blocking pool. Called on the main thread, or without a
// registered DialogPlugin or a running loop, it shows nothing and answers Closed.
DialogAnswer show_message_blocking(AppHandle const& app, MessageDialog dialog);

} // namespace tavrel::shell
