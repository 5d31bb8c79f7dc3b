// The dispatcher of the page's command calls. Each command is a row of one of two tables: inline
// commands run to the end inside the dispatch, on the thread that delivers page calls (the main
// event loop); task commands are moved, unread, into a task of the asynchronous runtime, which
// reads the arguments, runs the command and answers. Arguments are read in each command's fixed
// order through CallArguments (the shell's reader, extended); the first one that cannot be read
// rejects the call.
//
// Answers that are records written directly keep the record's member order (ordered_json);
// answers built as a map (get_connection_status) are sorted.

#include <tavrel/commands/commands.h>

#include "call_arguments.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/device_id.h>
#include <tavrel/autostart/autostart.h>
#include <tavrel/service_base/url.h>
#include <tavrel/commands/printers_json.h>
#include <tavrel/http/client.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>
#include <tavrel/session/account.h>
#include <tavrel/shell/plugins.h>
#include <tavrel/sync/printer_sync.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <string_view>

namespace tavrel::commands {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view null_text = "null";

std::string json_text(ordered_json const& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Answers with the value written by `write`, or with the error text.
template<typename T, typename Write>
void answer(shell::InvokeCall& call, Result<T> const& outcome, Write write)
{
    if (outcome)
        call.responder.resolve(json_text(write(*outcome)));
    else
        call.responder.reject(outcome.error());
}

void answer_null(shell::InvokeCall& call)
{
    call.responder.resolve(std::string(null_text));
}

// Answers null, or with the error text.
void answer(shell::InvokeCall& call, Result<void> const& outcome)
{
    if (outcome)
        answer_null(call);
    else
        call.responder.reject(outcome.error());
}

// The one argument of a command that reads only a managed service.
template<typename Service>
std::shared_ptr<Service> only_service(shell::InvokeCall& call, std::string_view key)
{
    return CallArguments(call).service<Service>(key);
}

// `auth`, then `print`: the services of the account commands that move the print listener.
struct ListenerServices {
    std::shared_ptr<auth::AuthService> auth;
    std::shared_ptr<jobs::PrintService> print;
};

std::optional<ListenerServices> listener_services(CallArguments& arguments)
{
    auto auth = arguments.service<auth::AuthService>("auth");
    auto print = auth ? arguments.service<jobs::PrintService>("print") : nullptr;
    if (!print)
        return std::nullopt;
    return ListenerServices { std::move(auth), std::move(print) };
}

// --- Inline commands.

void get_printers(shell::InvokeCall& call)
{
    call.responder.resolve(printers_json(printer_access::list_local_printers()));
}

void set_auto_start(shell::InvokeCall& call)
{
    CallArguments arguments(call);
    auto state = arguments.service<autostart::AutoStartState>("autoStart");
    auto enabled = state ? arguments.boolean("enabled") : std::nullopt;
    if (!enabled)
        return;
    answer(call, autostart::apply_auto_start(*state, *enabled));
}

void get_auto_start_enabled(shell::InvokeCall& call)
{
    auto state = only_service<autostart::AutoStartState>(call, "autoStart");
    if (!state)
        return;
    call.responder.resolve(autostart::is_auto_start_enabled(*state) ? "true" : "false");
}

void submit_render_result(shell::InvokeCall& call)
{
    CallArguments arguments(call);
    auto print = arguments.service<jobs::PrintService>("print");
    auto result = print ? arguments.render_result("result") : std::nullopt;
    if (!result)
        return;
    // The page is not told whether a render waited for its result.
    jobs::complete_render(*print, std::move(*result));
    answer_null(call);
}

void reconnect_realtime(shell::InvokeCall& call)
{
    auto print = only_service<jobs::PrintService>(call, "print");
    if (!print)
        return;
    jobs::manual_reconnect(*print);
    answer_null(call);
}

void get_connection_status(shell::InvokeCall& call)
{
    auto print = only_service<jobs::PrintService>(call, "print");
    if (!print)
        return;
    // Built as a map, like every payload of the agent.
    nlohmann::json status { { "status", realtime::wire_text(jobs::connection_status(*print)) } };
    call.responder.resolve(status.dump());
}

void open_external_url(shell::InvokeCall& call)
{
    auto app = call.handle();
    CallArguments arguments(call);
    auto text = arguments.text("url");
    if (!text)
        return;
    auto url = service_base::Url::parse(*text);
    if (!url) {
        call.responder.reject(fmt::format("Invalid URL: {}", url.error()));
        return;
    }
    if (url->scheme() != "http" && url->scheme() != "https") {
        call.responder.reject(fmt::format("Refusing to open {} URL", url->scheme()));
        return;
    }
    // The parser's serialisation, not the page's text, goes to the browser.
    answer(call, shell::open_url(app, url->text()));
}

void get_device_id(shell::InvokeCall& call)
{
    auto auth = only_service<auth::AuthService>(call, "auth");
    if (!auth)
        return;
    call.responder.resolve(json_text(auth::get_or_create_device_id(auth->data_dir())));
}

// --- Task commands. Each owns its call.

runtime::Task<void> sync_printers(shell::InvokeCall call)
{
    auto auth = only_service<auth::AuthService>(call, "auth");
    if (!auth)
        co_return;
    // A client of its own with default settings: the account service's User-Agent is not the
    // sync's, and the time-out is the HTTP client's default.
    auto client = http::Client::create(call.handle().shared_runtime());
    if (!client) {
        call.responder.reject(client.error());
        co_return;
    }
    auto result = co_await sync::run_printer_sync(std::move(auth), std::move(*client));
    answer(call, result, [](sync::SyncResult const& synced) { return sync::to_json(synced); });
}

runtime::Task<void> get_session(shell::InvokeCall call)
{
    auto auth = only_service<auth::AuthService>(call, "auth");
    if (!auth)
        co_return;
    co_await auth->ensure_session_loaded();
    auto user = auth->current_user();
    call.responder.resolve(user ? json_text(auth::to_json(*user)) : std::string(null_text));
}

runtime::Task<void> request_device_code(shell::InvokeCall call)
{
    auto auth = only_service<auth::AuthService>(call, "auth");
    if (!auth)
        co_return;
    auto response = co_await auth->start_device_authorization();
    answer(call, response, [](auth::DeviceCodeResponse const& code) { return auth::to_json(code); });
}

runtime::Task<void> poll_device_auth_status(shell::InvokeCall call)
{
    auto app = call.handle();
    CallArguments arguments(call);
    auto services = listener_services(arguments);
    auto device_code = services ? arguments.text("deviceCode") : std::nullopt;
    if (!device_code)
        co_return;
    auto status = co_await session::poll_device_auth_status(app, std::move(services->auth), std::move(*device_code));
    call.responder.resolve(json_text(auth::to_json(status)));
}

runtime::Task<void> get_organizations(shell::InvokeCall call)
{
    auto auth = only_service<auth::AuthService>(call, "auth");
    if (!auth)
        co_return;
    auto organizations = co_await auth->fetch_organizations();
    answer(call, organizations, [](std::vector<auth::OrganizationInfo> const& list) {
        auto array = ordered_json::array();
        for (auto const& organization : list)
            array.push_back(auth::to_json(organization));
        return array;
    });
}

runtime::Task<void> get_selected_organization(shell::InvokeCall call)
{
    auto auth = only_service<auth::AuthService>(call, "auth");
    if (!auth)
        co_return;
    // Nobody signed in: no file is read, whatever one holds.
    auto organization = co_await auth->selected_organization();
    call.responder.resolve(organization ? json_text(auth::to_json(*organization)) : std::string(null_text));
}

runtime::Task<void> set_selected_organization(shell::InvokeCall call)
{
    auto app = call.handle();
    CallArguments arguments(call);
    auto organization_id = listener_services(arguments) ? arguments.text("organizationId") : std::nullopt;
    if (!organization_id)
        co_return;
    auto organization = co_await session::select_organization(app, std::move(*organization_id));
    answer(call, organization, [](auth::OrganizationInfo const& selected) { return auth::to_json(selected); });
}

runtime::Task<void> clear_selected_organization(shell::InvokeCall call)
{
    auto app = call.handle();
    CallArguments arguments(call);
    if (!listener_services(arguments))
        co_return;
    co_await session::clear_selected_organization(app);
    answer_null(call);
}

runtime::Task<void> sign_out(shell::InvokeCall call)
{
    co_await session::perform_sign_out(call.handle());
    answer_null(call);
}

runtime::Task<void> print_test_page(shell::InvokeCall call)
{
    CallArguments arguments(call);
    auto print = arguments.service<jobs::PrintService>("print");
    auto params = print ? arguments.print_test_params("data") : std::nullopt;
    if (!params)
        co_return;
    auto printed = co_await jobs::print_test_job(std::move(print), std::move(params->type), std::move(params->payload));
    answer(call, printed);
}

struct InlineCommand {
    std::string_view name;
    void (*run)(shell::InvokeCall& call);
};

struct TaskCommand {
    std::string_view name;
    runtime::Task<void> (*run)(shell::InvokeCall call);
};

constexpr std::array inline_commands {
    InlineCommand { "get_printers", get_printers },
    InlineCommand { "set_auto_start", set_auto_start },
    InlineCommand { "get_auto_start_enabled", get_auto_start_enabled },
    InlineCommand { "submit_render_result", submit_render_result },
    InlineCommand { "reconnect_realtime", reconnect_realtime },
    InlineCommand { "get_connection_status", get_connection_status },
    InlineCommand { "open_external_url", open_external_url },
    InlineCommand { "get_device_id", get_device_id },
};

constexpr std::array task_commands {
    TaskCommand { "sync_printers", sync_printers },
    TaskCommand { "get_session", get_session },
    TaskCommand { "request_device_code", request_device_code },
    TaskCommand { "poll_device_auth_status", poll_device_auth_status },
    TaskCommand { "get_organizations", get_organizations },
    TaskCommand { "get_selected_organization", get_selected_organization },
    TaskCommand { "set_selected_organization", set_selected_organization },
    TaskCommand { "clear_selected_organization", clear_selected_organization },
    TaskCommand { "sign_out", sign_out },
    TaskCommand { "print_test_page", print_test_page },
};

} // namespace

bool invoke_handler(shell::InvokeCall& call)
{
    for (auto const& command : inline_commands) {
        if (command.name == call.command) {
            command.run(call);
            return true;
        }
    }
    for (auto const& command : task_commands) {
        if (command.name == call.command) {
            auto app = call.handle();
            app.runtime().spawn(command.run(std::move(call)));
            return true;
        }
    }
    return false;
}

} // namespace tavrel::commands
