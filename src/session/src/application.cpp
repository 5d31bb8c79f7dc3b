/*
 * Adapts the shell's AppHandle to the print service's jobs::Application interface and turns event
 * payloads into text for the shell. ShellApplication holds the application core weakly and locks
 * it again for each event or tray refresh. The locked core is wrapped in a new AppHandle and
 * passed to the free emit_event or to the tray hook. The runtime is held strongly, so runtime()
 * keeps answering after the application has ended.
 */
#include <tavrel/session/application.h>

#include <tavrel/identity/identity.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <utility>

namespace tavrel::session {

namespace {

class ShellApplication final : public jobs::Application {
public:
    ShellApplication(shell::AppHandle const& app, TrayRefresh refresh_tray)
        : m_app(app.core())
        , m_runtime(app.shared_runtime())
        , m_refresh_tray(std::move(refresh_tray))
    {
    }

    std::shared_ptr<runtime::Runtime> runtime() const override { return m_runtime; }

    Result<void> emit_event(std::string_view event, nlohmann::json const& payload) override
    {
        auto core = m_app.lock();
        // Once the core is gone, the event is reported as a failure rather than sent.
        if (!core)
            return std::unexpected(fmt::format("The application has ended; event {} was not sent", event));
        return session::emit_event(shell::AppHandle(std::move(core)), event, payload);
    }

    void refresh_tray() override
    {
        // An empty hook leaves the tray as it is.
        if (!m_refresh_tray)
            return;
        if (auto core = m_app.lock())
            m_refresh_tray(shell::AppHandle(std::move(core)));
    }

private:
    std::weak_ptr<shell::AppCore> m_app;
    std::shared_ptr<runtime::Runtime> m_runtime;
    TrayRefresh m_refresh_tray;
};

} // namespace

std::shared_ptr<jobs::Application> print_application(shell::AppHandle const& app, TrayRefresh refresh_tray)
{
    return std::make_shared<ShellApplication>(app, std::move(refresh_tray));
}

Result<void> emit_event(shell::AppHandle const& app, std::string_view event, nlohmann::json const& payload)
{
    // The JSON writer throws on a string that is not valid UTF-8; for the caller that is a
    // failed emission like any other.
    std::string text;
    try {
        // dump uses the strict error handler, which throws nlohmann::json::type_error on invalid
        // UTF-8; that exception is caught below as a json::exception.
        text = payload.dump();
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(fmt::format("The payload of event {} cannot be serialised: {}", event, error.what()));
    }
    // The shell's result is returned as it is.
    return app.emit(event, std::move(text));
}

void show_main_window(shell::AppHandle const& app)
{
    auto window = app.window(identity::main_window_label);
    // With no main window, nothing is requested.
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace tavrel::session
