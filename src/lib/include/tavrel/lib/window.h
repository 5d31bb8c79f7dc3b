#pragma once

#include <tavrel/shell/app.h>

namespace tavrel::lib {

// Brings the main window forward: shows it, unminimizes it and gives it the focus. Each request's
// failure is ignored; without a main window nothing happens. Callable from any thread.
void show_main_window(shell::AppHandle const& app);

} // namespace tavrel::lib
