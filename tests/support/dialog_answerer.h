#pragma once

// Answers the message dialogs of an application running in a test's child process, as a user
// would: it watches the process's top-level windows on the main loop, reads each new message
// dialog (title, text, kind, button labels) and presses the button the test chooses.

#include <tavrel/shell/dialog.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test {

struct SeenDialog {
    std::string title;
    std::string text;
    shell::MessageKind kind { shell::MessageKind::Info };
    std::vector<std::string> buttons; // labels in order, mnemonic underscores removed
};

// "info", "warning" or "error".
std::string kind_text(shell::MessageKind kind);
// One line: "<kind> [<title>] <text> {<button>|<button>}".
std::string describe(SeenDialog const& dialog);

// The label of the button to press, or none to close the dialog through its window instead.
using DialogChoice = std::function<std::optional<std::string>(SeenDialog const&)>;

// A choice that leaves the dialog open and unanswered, as for a user away from the screen.
inline constexpr char leave_dialog_open[] = "\x01leave open";

// Starts watching; main thread only (for example from the setup hook). Every dialog is seen once.
void answer_dialogs(DialogChoice choose);

// A choice that presses the dialog's first button (the only one of an OK dialog).
std::optional<std::string> press_first_button(SeenDialog const& dialog);

} // namespace tavrel::test
