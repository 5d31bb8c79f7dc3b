/*
 * Brings the main window forward by showing, unminimizing and focusing it, ignoring each result;
 * nothing happens when no window has that label.
 */
#include <tavrel/lib/window.h>

#include <tavrel/identity/identity.h>

namespace tavrel::lib {

void show_main_window(shell::AppHandle const& app)
{
    auto window = app.window(identity::main_window_label);
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace tavrel::lib
