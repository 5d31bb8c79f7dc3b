#include <tavrel/lib/setup.h>

#include "tray_icon.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/autostart/autostart.h>
#include <tavrel/service_base/url.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/session/account.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/paths.h>
#include <tavrel/shell/plugins.h>
#include <tavrel/shell/tray.h>
#include <tavrel/tray/tray.h>

#include <nlohmann/json.hpp>

#include <variant>

namespace tavrel::lib {

namespace {

Result<std::shared_ptr<auth::AuthService>> make_auth_service(shell::AppHandle const& app)
{
    auto address = auth::configured_service_address(default_service_address);
    auto data_dir = shell::app_data_dir(app.context().identifier);
    if (!data_dir)
        return forward_error(data_dir);
    // The store's calls end when the runtime stops: an unlock prompt nobody answers must not
    // hold the program's exit.
    auto key_store = auth::open_secret_store_entry(app.context().identifier, std::string(auth::key_store_user), app.runtime().stop_token());
    if (!key_store)
        return forward_error(key_store);
    return auth::AuthService::create({
        .data_dir = std::move(*data_dir),
        .configured_address = std::move(address),
        .key_store = std::move(*key_store),
        .runtime = app.shared_runtime(),
    });
}

Result<std::shared_ptr<autostart::AutoStartState>> make_auto_start_state(shell::AppHandle const& app)
{
    auto executable = shell::executable_path();
    if (!executable)
        return forward_error(executable);
    auto home = shell::home_dir();
    if (!home)
        return forward_error(home);
    auto data_dir = shell::app_data_dir(app.context().identifier);
    if (!data_dir)
        return forward_error(data_dir);
    return std::make_shared<autostart::AutoStartState>(autostart::AutoStartState {
        .identifier = app.context().identifier,
        .executable = std::move(*executable),
        .home_dir = std::move(*home),
        .data_dir = std::move(*data_dir),
        .platform = autostart::this_platform(),
    });
}

Result<void> create_tray_icon(shell::AppHandle const& app)
{
    auto menu = tray::build_tray_menu(app);
    if (!menu)
        return forward_error(menu);
    auto image = shell::decode_png(tray_icon_png());
    if (!image)
        return forward_error(image);
    // A left click brings the window forward (on_tray_icon_event); the menu opens on a right click.
    auto without_image = shell::TrayIconBuilder(std::string(tray::tray_icon_id))
                             .tooltip(std::string(product_name))
                             .menu(std::move(*menu))
                             .show_menu_on_left_click(false)
                             .on_menu_event(tray::on_tray_menu_event)
                             .on_tray_icon_event(tray::on_tray_icon_event);
    auto icon = shell::TrayIconBuilder(without_image).icon(std::move(*image)).build(app);
    if (!icon) {
        // The notification area reads the image from a file that the shell writes into the
        // runtime folder. When that cannot be written (a full disk), the agent still starts: its
        // icon then shows the desktop theme's generic image.
        log::warn(identity::log_target::tray, "[tray] Failed to set the tray icon's image: {}", icon.error());
        icon = without_image.build(app);
    }
    if (!icon)
        return forward_error(icon);
    return {};
}

} // namespace

Result<void> setup_app(shell::AppHandle const& app)
{
    auto auth_service = make_auth_service(app);
    if (!auth_service)
        return forward_error(auth_service);
    app.manage(*auth_service);

    auto auto_start = make_auto_start_state(app);
    if (!auto_start)
        return forward_error(auto_start);
    autostart::first_launch_auto_start(**auto_start);
    app.manage(*auto_start);

    auto print_service = jobs::PrintService::create(session::print_application(app, tray::refresh_tray_menu), *auth_service);
    if (!print_service)
        return forward_error(print_service);
    app.manage(*print_service);

    // Not awaited: the listener starts whenever the stored session has loaded.
    app.runtime().spawn(startup_listener_task(app, *print_service, {}));

    app.listen(std::string(shell::deep_link_event), [app](std::string const& payload) { on_deep_link(app, payload); });

    return create_tray_icon(app);
}

void on_window_event(shell::Window const& window, shell::WindowEvent const& event)
{
    // Closing only hides the window: the agent lives on in the tray, whose Exit ends it.
    auto const* close = std::get_if<shell::CloseRequested>(&event);
    if (!close)
        return;
    close->prevent_close();
    (void)shell::Window(window).hide();
}

void on_deep_link(shell::AppHandle const& app, std::string const& payload)
{
    auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (!parsed.is_array())
        return;
    std::vector<service_base::Url> links;
    for (auto const& element : parsed) {
        if (!element.is_string())
            return;
        auto link = service_base::Url::parse(element.get<std::string>());
        if (!link)
            return;
        links.push_back(std::move(*link));
    }
    // The sign-in itself goes on in the page; the link only brings it forward. The parser gives
    // the scheme in lower case, while the host of a scheme that is not special keeps its case:
    // "tavrelptc://AUTH/callback" is not the sign-in link.
    for (auto const& link : links) {
        if (link.scheme() == deep_link_scheme && link.host() == "auth") {
            session::show_main_window(app);
            return;
        }
    }
}

void on_second_instance(shell::AppHandle const& app, std::vector<std::string> arguments, std::string)
{
    if (auto* deep_link = app.plugin<shell::DeepLinkPlugin>())
        deep_link->handle_cli_arguments(app, arguments);
    session::show_main_window(app);
}

runtime::Task<void> startup_listener_task(shell::AppHandle app, std::shared_ptr<jobs::PrintService> print_service, auth::SessionRetry retry)
{
    co_await jobs::restart_listener(print_service);
    // A session kept for the store's key opens once the store answers: then the page learns of
    // the user and the listener starts, as after a sign-in.
    auto auth = print_service->auth().shared_from_this();
    if (!co_await auth->retry_session_load(retry))
        co_return;
    session::emit_session_changed(app, auth->current_user());
    co_await jobs::restart_listener(std::move(print_service));
}

} // namespace tavrel::lib
