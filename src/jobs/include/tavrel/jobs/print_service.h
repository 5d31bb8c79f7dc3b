#pragma once

// The print service: the agent's print side. It owns the realtime listener, the renders that wait
// for the page, the HTTP client of the print-status reports and the connection status that the
// page and the tray show. Created once by the setup hook and shared by reference counting; every
// task that works for it holds its own reference. It reaches the rest of the agent only through
// Application, as the realtime client reaches it only through RealtimeHandler.
//
// Every change of sign-in or organization ends in one awaited restart_listener: nobody signed in
// stops the listener; otherwise a new client starts on the selected organization's channel (else
// REALTIME_CHANNEL, else "print") and replaces, and so aborts, the previous one.

#include <tavrel/auth/auth_service.h>
#include <tavrel/http/client.h>
#include <tavrel/jobs/render_queue.h>
#include <tavrel/realtime/client.h>
#include <tavrel/realtime/connection_status.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/oneshot.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/runtime/sync.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel::jobs {

using namespace std::chrono_literals;

// The page's answer to a render request (the command that carries it reads it). The sizes are
// the page's, as sent: the raster checks judge them and name them in their texts.
struct RenderRaster {
    std::string job_id;
    std::string bitmap_base64; // standard Base64 of `height` rows of width/8 bytes, set bit black
    std::uint64_t width { 0 };
    std::uint64_t height { 0 };
};
struct RenderFailed {
    std::string job_id;
    std::string error;
};
using RenderResult = std::variant<RenderRaster, RenderFailed>;

// The running realtime client. Destroying the handle aborts the client's task: the listener slot
// is the handle's only owner, so replacing or clearing the slot stops the client.
class ListenerHandle {
public:
    ListenerHandle(runtime::TaskHandle task, std::shared_ptr<realtime::ReconnectSignal> reconnect_signal);
    ListenerHandle(ListenerHandle&&) noexcept = default;
    ListenerHandle& operator=(ListenerHandle&&) noexcept;
    ~ListenerHandle();

    realtime::ReconnectSignal& reconnect_signal() const { return *m_reconnect_signal; }

private:
    runtime::TaskHandle m_task;
    std::shared_ptr<realtime::ReconnectSignal> m_reconnect_signal;
};

// The print service's only view of the application it works in. Every operation may be called
// from any thread and returns promptly.
class Application {
public:
    virtual ~Application() = default;
    // The runtime that every task and blocking call of the service runs on.
    virtual std::shared_ptr<runtime::Runtime> runtime() const = 0;
    // Sends an event with a JSON payload to every listener of that name (the page's and the
    // native ones). The error says why nothing was sent.
    virtual Result<void> emit_event(std::string_view event, nlohmann::json const& payload) = 0;
    // Rebuilds the tray menu from the current state. Never fails.
    virtual void refresh_tray() = 0;
};

struct PrintServiceSettings {
    // The longest wait for the page's answer to a render request, from the moment the page has it.
    std::chrono::milliseconds render_wait { 30s };
    // How many renders may wait for the page at once; one more fails at once.
    std::size_t render_queue_limit { 1000 };
    // The longest wait for the print system to finish a job it has taken; a receipt that has not
    // come out by then is cancelled and reported as failed.
    std::chrono::milliseconds print_wait { 2min };
    // How soon after its submission the print system is first asked about a job, and the longest
    // time between two looks; in between, looks space out as the job takes longer.
    std::chrono::milliseconds job_first_look { 2ms };
    std::chrono::milliseconds job_poll_interval { 250ms };
    realtime::ClientTimings realtime_timings {};
};

class PrintService : public std::enable_shared_from_this<PrintService> {
public:
    // The failure text is the HTTP client's when it cannot be built.
    static Result<std::shared_ptr<PrintService>> create(
        std::shared_ptr<Application> app, std::shared_ptr<auth::AuthService> auth, PrintServiceSettings settings = {});

    Application& app() const { return *m_app; }
    runtime::Runtime& runtime() const { return *m_runtime; }
    std::shared_ptr<runtime::Runtime> const& shared_runtime() const { return m_runtime; }
    auth::AuthService& auth() const { return *m_auth; }
    http::Client& client() const { return *m_client; }
    PrintServiceSettings const& settings() const { return m_settings; }

    // The fields below are the service's shared state; each lock is held only to take, put or
    // compare, never across a wait.
    runtime::Guarded<std::optional<ListenerHandle>> listener;
    runtime::Guarded<std::map<std::string, runtime::OneShotSender<RenderResult>, std::less<>>> pending_renders;
    // The renders waiting for the page, which draws one at a time.
    RenderQueue render_queue;
    runtime::Guarded<realtime::ConnectionStatus> status { realtime::ConnectionStatus::Disconnected };

private:
    PrintService(std::shared_ptr<Application> app, std::shared_ptr<runtime::Runtime> runtime,
        std::shared_ptr<auth::AuthService> auth, std::shared_ptr<http::Client> client, PrintServiceSettings settings);

    std::shared_ptr<Application> m_app;
    std::shared_ptr<runtime::Runtime> m_runtime;
    std::shared_ptr<auth::AuthService> m_auth;
    std::shared_ptr<http::Client> m_client; // default settings: no user agent, no time-out
    PrintServiceSettings m_settings;
};

// Starts, replaces or stops the listener for the current session and organization. Waits only
// for the session load.
runtime::Task<void> restart_listener(std::shared_ptr<PrintService> service);

// Ends the running client's current connection or back-off wait so that it connects again at
// once; with no listener only its log line.
void manual_reconnect(PrintService& service);

// Stores a new status; on a change logs it, emits connectionStatusChanged and refreshes the tray.
void on_connection_status(PrintService& service, realtime::ConnectionStatus status);

realtime::ConnectionStatus connection_status(PrintService const& service);

} // namespace tavrel::jobs
