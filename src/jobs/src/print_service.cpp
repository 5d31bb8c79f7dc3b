#include <tavrel/jobs/print_service.h>

#include <tavrel/service_base/url.h>
#include <tavrel/identity/identity.h>
#include <tavrel/jobs/print_events.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/text/unicode.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>
#include <vector>

namespace tavrel::jobs {

namespace {

using realtime::ConnectionStatus;

// The realtime client's view of the print service. It holds its own reference, so that the
// service lives as long as any client still runs for it.
class ListenerEvents final : public realtime::RealtimeHandler {
public:
    explicit ListenerEvents(std::shared_ptr<PrintService> service)
        : m_service(std::move(service))
    {
    }

    std::optional<std::string> access_token() override { return m_service->auth().current_access_token(); }
    void on_status(ConnectionStatus status) override { on_connection_status(*m_service, status); }
    void on_event(realtime::UserEvent event) override { handle_user_event(m_service, std::move(event)); }

private:
    std::shared_ptr<PrintService> m_service;
};

// An environment variable as text; a value that is not valid UTF-8 counts as unset, while the
// empty value is taken as it is.
std::optional<std::string> environment_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

} // namespace

ListenerHandle::ListenerHandle(runtime::TaskHandle task, std::shared_ptr<realtime::ReconnectSignal> reconnect_signal)
    : m_task(std::move(task))
    , m_reconnect_signal(std::move(reconnect_signal))
{
}

ListenerHandle& ListenerHandle::operator=(ListenerHandle&& other) noexcept
{
    if (this != &other) {
        m_task.abort();
        m_task = std::move(other.m_task);
        m_reconnect_signal = std::move(other.m_reconnect_signal);
    }
    return *this;
}

ListenerHandle::~ListenerHandle()
{
    m_task.abort();
}

Result<std::shared_ptr<PrintService>> PrintService::create(
    std::shared_ptr<Application> app, std::shared_ptr<auth::AuthService> auth, PrintServiceSettings settings)
{
    auto runtime = app->runtime();
    auto client = http::Client::create(runtime);
    if (!client)
        return forward_error(client);
    return std::shared_ptr<PrintService>(
        new PrintService(std::move(app), std::move(runtime), std::move(auth), std::move(*client), std::move(settings)));
}

PrintService::PrintService(std::shared_ptr<Application> app, std::shared_ptr<runtime::Runtime> runtime,
    std::shared_ptr<auth::AuthService> auth, std::shared_ptr<http::Client> client, PrintServiceSettings settings)
    : render_queue(settings.render_queue_limit)
    , m_app(std::move(app))
    , m_runtime(std::move(runtime))
    , m_auth(std::move(auth))
    , m_client(std::move(client))
    , m_settings(std::move(settings))
{
}

runtime::Task<void> restart_listener(std::shared_ptr<PrintService> service)
{
    auto auth = service->auth().shared_from_this();
    co_await auth->ensure_session_loaded();
    service->app().refresh_tray();

    if (!auth->current_user()) {
        // Clearing the slot aborts the client; the lock is held for nothing else.
        bool const stopped = service->listener.with([](std::optional<ListenerHandle>& slot) {
            bool const had_listener = slot.has_value();
            slot.reset();
            return had_listener;
        });
        if (stopped)
            log::info(identity::log_target::jobs, "[print-jobs] Stopped listener");
        on_connection_status(*service, ConnectionStatus::Disconnected);
        co_return;
    }

    auto const& api_base = auth->api_base();
    if (!api_base) {
        log::error(identity::log_target::jobs, "[print-jobs] API_URL is not configured; listener not started");
        co_return;
    }

    // Like every address of the service, the stream's goes to libcurl in the parser's form; a
    // REALTIME_API_URL that does not parse (the empty text, say) goes as it is, and the client
    // keeps failing on it with back-off.
    auto base_address = service_base::join_url(*api_base, "/api/realtime");
    if (auto configured = environment_text("REALTIME_API_URL")) {
        auto parsed = service_base::Url::parse(*configured);
        base_address = parsed ? parsed->text() : std::move(*configured);
    }
    std::string channel;
    if (auto organization = co_await auth->selected_organization())
        channel = "organization:" + organization->id + ":printer";
    else
        channel = environment_text("REALTIME_CHANNEL").value_or("print");
    log::info(identity::log_target::jobs, "[print-jobs] Starting listener on channel \"{}\"", channel);

    // The new client starts before the old one is aborted, so for a moment both may run; the
    // old one stops at its next wait and reports nothing more.
    auto signal = std::make_shared<realtime::ReconnectSignal>();
    auto handler = std::make_shared<ListenerEvents>(service);
    auto task = realtime::spawn_realtime_client(service->shared_runtime(), std::move(base_address),
        std::vector<std::string> { std::move(channel) }, std::move(handler), signal, service->settings().realtime_timings);
    service->listener.with([&](std::optional<ListenerHandle>& slot) { slot.emplace(std::move(task), std::move(signal)); });
}

void manual_reconnect(PrintService& service)
{
    log::info(identity::log_target::jobs, "[print-jobs] Manual reconnect requested");
    service.listener.with([](std::optional<ListenerHandle>& slot) {
        if (slot)
            slot->reconnect_signal().notify_one();
    });
}

void on_connection_status(PrintService& service, ConnectionStatus status)
{
    bool const changed = service.status.with([status](ConnectionStatus& stored) {
        return std::exchange(stored, status) != status;
    });
    if (!changed)
        return;

    log::info(identity::log_target::jobs, "[print-jobs] Realtime connection status: {}", realtime::log_text(status));
    nlohmann::json payload = nlohmann::json::object();
    payload["status"] = std::string(realtime::wire_text(status));
    (void)service.app().emit_event("connectionStatusChanged", payload);
    service.app().refresh_tray();
}

ConnectionStatus connection_status(PrintService const& service)
{
    return service.status.copy();
}

} // namespace tavrel::jobs
