// Message dialogs through MessageBoxW. A message box runs its own modal loop and blocks its
// caller, so each one runs on a thread of its own; its answer is handed back to the main thread.
// Two-button dialogs use the system's Yes and No buttons.

#include "dialog_backend.h"

#include "app_core.h"
#include "text_win32.h"

#include <windows.h>

#include <thread>

namespace tavrel::shell {

void show_native_message(AppCore& core, MessageDialog const& dialog, std::function<void(DialogAnswer)> on_answer)
{
    UINT style = MB_SETFOREGROUND;
    switch (dialog.kind) {
    case MessageKind::Info:
        style |= MB_ICONINFORMATION;
        break;
    case MessageKind::Warning:
        style |= MB_ICONWARNING;
        break;
    case MessageKind::Error:
        style |= MB_ICONERROR;
        break;
    }
    style |= dialog.buttons.cancel_label ? MB_YESNO : MB_OK;

    std::thread([core = core.shared_from_this(), title = widen(dialog.title), text = widen(dialog.text), style,
                    on_answer = std::move(on_answer)]() mutable {
        int pressed = ::MessageBoxW(nullptr, text.c_str(), title.c_str(), style);
        DialogAnswer answer = pressed == IDOK || pressed == IDYES ? DialogAnswer::Accepted
            : pressed == IDNO                                     ? DialogAnswer::Cancelled
                                                                  : DialogAnswer::Closed;
        core->run_on_main_thread([answer, on_answer = std::move(on_answer)] { on_answer(answer); });
    }).detach();
}

} // namespace tavrel::shell
