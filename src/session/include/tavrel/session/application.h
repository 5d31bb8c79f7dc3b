#pragma once

// The application as the agent's parts other than the shell see it.
//   TrayRefresh          rebuilds the tray menu (the tray's own operation)
//   print_application    the print service's Application, carried out by the shell
//   emit_event           sends an event with a JSON payload to every listener of that name
//   show_main_window     brings the main window forward

#include <tavrel/jobs/print_service.h>
#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace tavrel::session {

using TrayRefresh = std::function<void(shell::AppHandle const&)>;

// Events go out through the shell, the runtime is the application's, and a tray refresh calls
// `refresh_tray` (nothing when it is empty). It holds the application weakly: the application's
// managed state holds the print service, so a strong hold would make a cycle. Once the
// application has ended, events fail and refreshes do nothing.
std::shared_ptr<jobs::Application> print_application(shell::AppHandle const& app, TrayRefresh refresh_tray = {});

// The payload goes out as compact JSON text. The error is the shell's, or says that the payload
// cannot be written (a string that is not valid UTF-8).
Result<void> emit_event(shell::AppHandle const& app, std::string_view event, nlohmann::json const& payload);

// Shows the main window, unminimizes it and gives it the focus. Each request's failure is
// ignored; without a main window nothing happens. Callable from any thread.
void show_main_window(shell::AppHandle const& app);

} // namespace tavrel::session
