#pragma once

// The callbacks that turn the assembled shell into the running agent.

#include <tavrel/shell/app.h>

#include <string>
#include <vector>

namespace tavrel::lib {

// The setup hook: runs once on the main thread when the event loop is ready and the main window
// exists. An error ends the start.
shell::Result<> setup_app(shell::AppHandle const& app);

// The window rule, called on the main thread for every event of every window.
void on_window_event(shell::Window const& window, shell::WindowEvent const& event);

// Called in the running agent when the program is started a second time.
void on_second_instance(shell::AppHandle const& app, std::vector<std::string> arguments, std::string working_directory);

} // namespace tavrel::lib
