#pragma once

// The program's command surface: the native end of the page's command calls.

#include <tavrel/shell/app.h>

namespace tavrel::commands {

// Takes charge of a call whose name is one of the program's commands and answers it (at once for
// inline commands, later for task commands). Returns false when the name is unknown.
bool invoke_handler(shell::InvokeCall& call);

} // namespace tavrel::commands
