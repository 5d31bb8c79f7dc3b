#include <tavrel/lib/setup.h>

#include <tavrel/lib/app_context.h>
#include <tavrel/shell/paths.h>

#include <variant>

namespace tavrel::lib {

shell::Result<> setup_app(shell::AppHandle const& app)
{
    auto data_dir = shell::app_data_dir(app.context().identifier);
    if (!data_dir)
        return std::unexpected(data_dir.error());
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
