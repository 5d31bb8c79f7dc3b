#pragma once

// The callbacks that turn the assembled shell into the running agent.
//   setup_app             the setup hook: services, start at login, first listener, deep links, tray
//   on_window_event       the window rule: a close request only hides the window
//   on_deep_link          a link of the agent's scheme with host "auth" brings the window forward
//   on_second_instance    a second start hands over its link and brings the window forward
//   startup_listener_task the first listener restart, started by the setup hook, and the one
//                         that follows once a session kept for the store's key opens

#include <tavrel/auth/auth_service.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrel::lib {

// Runs once on the main thread when the event loop is ready and the main window exists. An error
// ends the start.
Result<void> setup_app(shell::AppHandle const& app);

// Called on the main thread for every event of every window.
void on_window_event(shell::Window const& window, shell::WindowEvent const& event);

// Listener of the deep-link event; `payload` is its JSON text, an array of URLs.
void on_deep_link(shell::AppHandle const& app, std::string const& payload);

// Called in the running agent, on the main thread, when the program is started a second time.
void on_second_instance(shell::AppHandle const& app, std::vector<std::string> arguments, std::string working_directory);

runtime::Task<void> startup_listener_task(shell::AppHandle app, std::shared_ptr<jobs::PrintService> print_service, auth::SessionRetry retry);

} // namespace tavrel::lib
