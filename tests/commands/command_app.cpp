#include "command_app.h"

#include <tavrel/auth/secret_store.h>
#include <tavrel/autostart/autostart.h>
#include <tavrel/service_base/random.h>
#include <tavrel/commands/commands.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/plugins.h>

#include "process.h"
#include "stand_in_browser.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace tavrel::commands::test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// `Rejected` breaks out to the shared return. An out-of-range `Kind`, such as one cast from the
// report's integer, also reads as "rejected".
char const* kind_name(Answer::Kind kind)
{
    switch (kind) {
    case Answer::Kind::NotHandled:
        return "not handled";
    case Answer::Kind::Resolved:
        return "resolved";
    case Answer::Kind::Rejected:
        break;
    }
    return "rejected";
}

// A missing file yields no lines rather than an error, which lets the browser wait poll before the
// file exists.
std::vector<std::string> file_lines(fs::path const& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void report(json const& line)
{
    // A compact dump never contains a newline, so each report stays one line. The replace handler
    // substitutes invalid UTF-8 in a payload instead of throwing.
    tavrel::test::write_report(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// Delivers one call as the shell does, on the main thread, and waits for its answer.
runtime::Task<Answer> invoke(shell::AppHandle app, Call call)
{
    auto channel = runtime::make_oneshot<Answer>();
    // The sender is shared so both the responder and the unhandled branch below can send through
    // it.
    auto sender = std::make_shared<runtime::OneShotSender<Answer>>(std::move(channel.first));
    auto receiver = std::move(channel.second);
    auto deliver = [app, call = std::move(call), sender] {
        // Set only while `invoke_handler` runs. The responder checks it to tell an answer given
        // during dispatch from one given later, and it is atomic because the responder may run on
        // another thread.
        auto dispatching = std::make_shared<std::atomic<bool>>(true);
        shell::Responder responder([app, sender, dispatching](bool ok, std::string payload) {
            bool const inline_answer = dispatching->load() && app.on_main_thread();
            (void)sender->send(Answer { ok ? Answer::Kind::Resolved : Answer::Kind::Rejected, std::move(payload), inline_answer });
        });
        shell::InvokeCall invoke_call { call.command, call.arguments, "main", app.core(), std::move(responder) };
        bool const handled = invoke_handler(invoke_call);
        dispatching->store(false);
        // An unhandled call's responder is dropped unanswered below; this answer comes first.
        if (!handled)
            (void)sender->send(Answer { Answer::Kind::NotHandled, {}, true });
    };
    app.run_on_main_thread(std::move(deliver));
    auto answer = co_await receiver.receive();
    // If the receiver yields no answer, the call is recorded as rejected with a marker payload, so
    // the report still has one line per call.
    co_return answer.value_or(Answer { Answer::Kind::Rejected, "<the call was never answered>", false });
}

// The session and organization are stored before `prepare` and before any call, so the commands
// see them from the start. A failure to store them is reported as an inspection line rather than
// stopping the scene.
runtime::Task<void> run_scene(Scene& scene, std::vector<Call> calls, AppSetup setup, fs::path folder)
{
    if (setup.signed_in) {
        auth::StoredSession const session { scene.token, { std::string(known_user_id), "Sreyleak", "sreyleak@example.com" } };
        if (auto stored = scene.auth->persist_session(session); !stored)
            report({ { "inspection", "the session was not stored: " + stored.error() } });
    }
    if (setup.organization_selected) {
        if (auto saved = scene.auth->save_selected_organization({ std::string(known_organization_id), "Noodle Bar", "noodle-bar" }); !saved)
            report({ { "inspection", "the organization was not stored: " + saved.error() } });
    }
    if (setup.prepare)
        co_await setup.prepare(scene);

    std::size_t opened = 0;
    for (auto& call : calls) {
        bool const opens = call.command == "open_external_url";
        auto answer = co_await invoke(scene.app, std::move(call));
        if (opens && answer.kind == Answer::Kind::Resolved)
            ++opened;
        report({ { "answer", { { "kind", int(answer.kind) }, { "payload", answer.payload }, { "inline", answer.during_dispatch } } } });
    }
    // The browser runs on its own; the child waits until it has written what it was given.
    if (opened > 0) {
        // The wait runs through `spawn_blocking` so the event loop is not blocked. It polls for up
        // to ten seconds until the browser's file has at least `opened` lines.
        auto wait = [file = folder / "opened", opened] {
            return tavrel::test::eventually([&] { return file_lines(file).size() >= opened; }, std::chrono::seconds(10));
        };
        co_await scene.app.runtime().spawn_blocking(std::move(wait));
    }
    if (setup.inspect) {
        auto inspection = co_await setup.inspect(scene);
        report({ { "inspection", inspection } });
    }
    end_child(0);
}

// A watchdog: if the scene has not ended the child within `limit`, it leaves a non-JSON marker in
// the report and exits with code 3.
runtime::Task<void> end_child_after(std::chrono::seconds limit)
{
    co_await runtime::sleep_for(limit);
    tavrel::test::write_report("\n<timed out inside the loop>");
    end_child(3);
}

[[noreturn]] void run_child(fs::path const& folder, std::vector<Call> const& calls, AppSetup const& setup)
{
    tavrel::test::install_stand_in_browser(folder, setup.browser);
    log::Settings log_settings;
    log_settings.directory = folder / "logs";
    log_settings.file_name = "commands.log";
    log_settings.to_stdout = false;
    if (auto opened = log::init(log_settings); !opened)
        shell::fatal("the log did not open: " + opened.error());

    // Kept for the child's whole life: the process ends inside the event loop.
    static auto* service = test_service::TestService::start().release();
    static auto const token = service->add_user({ std::string(known_user_id), "Sreyleak", "sreyleak@example.com" });
    service->add_organization({ std::string(known_organization_id), "Noodle Bar", "noodle-bar" });
    // A fresh UUID per child keeps each run's secret-store entry apart from other runs.
    static auto const key_service = "biz.quillfen.tavrel.test-" + service_base::new_uuid_v4();

    shell::Builder builder;
    builder.plugin(std::make_unique<shell::OpenerPlugin>());
    builder.setup([&](shell::AppHandle const& app) -> Result<void> {
        arm_child_time_limit(app);
        auto key_store = auth::open_secret_store_entry(key_service, "auth-key");
        if (!key_store)
            return forward_error(key_store);
        auto auth = auth::AuthService::create({
            .data_dir = folder / "data",
            .configured_address = service->base_url(),
            .key_store = std::move(*key_store),
            .runtime = app.shared_runtime(),
        });
        if (!auth)
            return forward_error(auth);
        auto print = jobs::PrintService::create(session::print_application(app), *auth);
        if (!print)
            return forward_error(print);
        // Both services are always created, but each is managed only when the setup asks, so a
        // command can be run against an application that lacks that state.
        if (setup.manage_auth)
            app.manage(*auth);
        if (setup.manage_print)
            app.manage(*print);
        if (setup.manage_auto_start) {
            app.manage(std::make_shared<autostart::AutoStartState>(autostart::AutoStartState {
                .identifier = "biz.example.commandstest",
                .executable = "/opt/tavrel/agent",
                .home_dir = folder / "home",
                .data_dir = folder / "data",
                .platform = autostart::Platform::Linux,
            }));
        }
        // Registered during setup, before any call runs, so every `sessionChanged` is reported as
        // an event line.
        app.listen("sessionChanged", [](std::string const& payload) { report({ { "event", payload } }); });

        // Allocated once and never freed, so the scene outlives this setup lambda; `run_scene`
        // holds only a reference to it.
        static auto* scene = new Scene { app, *auth, *print, *service, token, std::nullopt };
        app.runtime().spawn(run_scene(*scene, calls, setup, folder));
        return {};
    });

    shell::Context context;
    context.product_name = "Commands Test";
    context.version = "1.2.3";
    context.identifier = "biz.example.commandstest";
    auto app = builder.build(std::move(context));
    if (!app)
        shell::fatal("build failed: " + app.error());
    app->run();
}

} // namespace

void end_child(int code)
{
    // `std::_Exit` runs no destructors or exit handlers, so the log is shut down explicitly first.
    log::shutdown();
    std::_Exit(code);
}

void arm_child_time_limit(shell::AppHandle const& app)
{
    app.runtime().spawn(end_child_after(std::chrono::seconds(30)));
}

std::string Answer::describe() const
{
    if (kind == Kind::NotHandled)
        return kind_name(kind);
    return std::string(kind_name(kind)) + " " + payload;
}

std::string CommandsOutcome::describe() const
{
    return child.describe();
}

std::vector<std::string> described(std::vector<Answer> const& answers)
{
    std::vector<std::string> texts;
    for (auto const& answer : answers)
        texts.push_back(answer.describe());
    return texts;
}

CommandsOutcome call_commands(std::vector<Call> const& calls, AppSetup const& setup)
{
    tavrel::test::TemporaryFolder folder;
    CommandsOutcome outcome;
    // The child writes its lines to the report, and the parent reads them back here after the
    // child has ended.
    outcome.child = tavrel::test::run_in_child([&] { run_child(folder.path(), calls, setup); }, (folder.path() / "xdg-data").string());

    std::istringstream lines(outcome.child.report);
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a non-JSON line, such as the watchdog's marker, into a
        // discarded value that `is_object` skips.
        auto value = json::parse(line, nullptr, false);
        if (!value.is_object())
            continue;
        if (auto answer = value.find("answer"); answer != value.end()) {
            // `at` throws if a member is missing, so a malformed answer line fails loudly instead
            // of being dropped.
            outcome.answers.push_back({ Answer::Kind(answer->at("kind").get<int>()), answer->at("payload").get<std::string>(),
                answer->at("inline").get<bool>() });
        } else if (auto event = value.find("event"); event != value.end()) {
            outcome.session_events.push_back(event->get<std::string>());
        } else if (auto inspection = value.find("inspection"); inspection != value.end()) {
            // Inspection texts are concatenated with no separator.
            outcome.inspection += inspection->get<std::string>();
        }
    }
    outcome.opened_urls = tavrel::test::stand_in_browser_visits(folder.path());
    // Strips a leading bracketed date and bracketed time and keeps the rest from the next '['. A
    // line that does not match is kept whole.
    static std::regex const line_form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\](\[.*))");
    for (auto const& line : file_lines(folder.path() / "logs" / "commands.log")) {
        std::smatch match;
        outcome.log_lines.push_back(std::regex_match(line, match, line_form) ? match[1].str() : line);
    }
    return outcome;
}

} // namespace tavrel::commands::test
