#include <tavrel/lib/setup.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/shell/paths.h>

#include <variant>

namespace tavrel::lib {

shell::Result<> setup_app(shell::AppHandle const& app)
{
    auto address = auth::configured_service_address(default_service_address);
    auto data_dir = shell::app_data_dir(app.context().identifier);
    if (!data_dir)
        return std::unexpected(data_dir.error());
    auto key_store = auth::open_secret_store_entry(app.context().identifier, std::string(auth::key_store_user));
    if (!key_store)
        return std::unexpected(key_store.error());
    auto auth_service = auth::AuthService::create({
        .data_dir = std::move(*data_dir),
        .configured_address = std::move(address),
        .key_store = std::move(*key_store),
        .runtime = app.shared_runtime(),
    });
    if (!auth_service)
        return std::unexpected(auth_service.error());
    app.manage(*auth_service);

    auto print_service = jobs::PrintService::create(app, *auth_service);
    if (!print_service)
        return std::unexpected(print_service.error());
    app.manage(*print_service);

    // The listener runs whenever somebody is signed in, from the start on.
    app.runtime().spawn(jobs::restart_listener(*print_service));
    return {};
}

// Until the agent has its tray icon, closing the window is the way to end it (with exit code 0).
void on_window_event(shell::Window const& window, shell::WindowEvent const& event)
{
    auto const* close = std::get_if<shell::CloseRequested>(&event);
    if (!close)
        return;
    close->prevent_close();
    window.app().exit(0);
}

void on_second_instance(shell::AppHandle const&, std::vector<std::string>, std::string)
{
}

} // namespace tavrel::lib
