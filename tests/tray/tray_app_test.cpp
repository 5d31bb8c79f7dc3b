#include <tavrel/tray/tray.h>

#include "app_child.h"
#include "dialog_answerer.h"
#include "menu_text.h"
#include "process.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/service_base/random.h>
#include <tavrel/http/client.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/log/log.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/plugins.h>
#include <tavrel/test_cups/private_cupsd.h>
#include <tavrel/test_service/test_service.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

// The agent's tray in a running application (Xvfb, session bus, secret store): the menu it shows
// for each situation, what each click does, and what a click on the icon does. Each case runs in
// a child (see app_child.h) with the icon built as the setup hook builds it, the account and
// print services made as the setup hook makes them against the loopback service (started in the
// child: a process that forks must not run threads of its own), and the dialogs answered with OK
// and written to the report.

namespace tavrel::tray {
namespace {

using namespace std::chrono_literals;
using realtime::ConnectionStatus;

struct Situation {
    bool account_service { true };
    bool signed_in { false };
    bool organization { true }; // selected, when signed in
    bool print_service { true };
    bool tray_icon { true };
    bool printers { false }; // two queues of a private CUPS scheduler of the child's own
};

// What a scenario has at hand in the child; the service lives as long as the child.
struct Scene {
    shell::AppHandle app;
    test_service::TestService* service;
    Situation situation;
    std::shared_ptr<auth::AuthService> auth;  // null without an account service
    std::shared_ptr<jobs::PrintService> print; // null without a print service
    std::filesystem::path log_file;
};

using Scenario = std::function<runtime::Task<void>(Scene)>;

constexpr std::string_view organization_id = "org-9";
std::atomic<int> g_dialogs_seen { 0 };
// Set by a scenario whose dialogs nobody answers.
std::atomic<bool> g_leave_dialogs_open { false };

// --- Steps of a scenario, run as tasks of the application.

// What the start-up task of the setup hook does: load the session and refresh the menu (through
// the listener restart when there is a print service).
runtime::Task<void> start_up(Scene const& scene)
{
    if (scene.print) {
        co_await jobs::restart_listener(scene.print);
    } else if (scene.auth) {
        co_await scene.auth->ensure_session_loaded();
        refresh_tray_menu(scene.app);
    }
}

// Runs `work` on the main thread, as the shell runs the tray's handlers, and waits for it.
runtime::Task<void> on_main_thread(shell::AppHandle app, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    app.run_on_main_thread([work = std::move(work), done] {
        work();
        done->set_value();
    });
    auto wait = [done] { done->get_future().wait(); };
    co_await app.runtime().spawn_blocking(std::move(wait));
}

// Polls `condition` until it holds or the limit has passed, which only a fault reaches; when
// it never held, the report says so.
runtime::Task<void> until(std::function<bool()> condition, char const* what)
{
    for (auto deadline = runtime::Clock::now() + 20s; runtime::Clock::now() < deadline;) {
        if (condition())
            co_return;
        co_await runtime::sleep_for(20ms);
    }
    if (!condition())
        tavrel::test::write_report(std::string("<never ") + what + ">\n");
}

std::string icon_menu(shell::AppHandle const& app)
{
    auto icon = shell::tray_by_id(app, tray_icon_id);
    return icon ? test::menu_text(icon->menu()) : "<no icon>";
}

// The ids of the icon's menu, "-" for a separator.
std::string icon_menu_ids(shell::AppHandle const& app)
{
    auto icon = shell::tray_by_id(app, tray_icon_id);
    if (!icon)
        return "<no icon>";
    std::string ids;
    for (auto const& entry : icon->menu().entries) {
        auto const* item = std::get_if<shell::MenuItem>(&entry);
        ids += (ids.empty() ? "" : " ") + (item ? item->id : std::string("-"));
    }
    return ids;
}

bool window_visible(shell::AppHandle const& app)
{
    auto window = app.window("main");
    return window && window->is_visible();
}

std::size_t log_lines_with(Scene const& scene, std::string_view needle)
{
    std::size_t count = 0;
    std::istringstream lines(std::filesystem::exists(scene.log_file) ? tavrel::test::read_file(scene.log_file) : "");
    for (std::string line; std::getline(lines, line);)
        count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
}

std::string printers_path()
{
    return "/api/printers/" + std::string(organization_id);
}

// --- The child.

// Runs `scenario` in an application of a child process set up for `situation`. The scenario's
// end ends the application with exit code 0.
tavrel::test::ChildOutcome run_tray_scenario(Situation situation, Scenario scenario,
    void (*prepare)(test_service::TestService&) = nullptr)
{
    auto const key_service = "biz.quillfen.tavrel.test-" + service_base::new_uuid_v4();
    auto const data_dir = std::filesystem::temp_directory_path() / ("tavrel-tray-" + service_base::new_uuid_v4());

    auto outcome = tavrel::test::run_in_child([&] {
        // The scheduler is the child's own, started before its first thread: the child's exit
        // stops it. A scheduler of the parent's would be stopped by the first child's exit.
        if (situation.printers) {
            static auto cupsd = test_cups::PrivateCupsd::start();
            cupsd->add_queue("Bar", { .device_uri = "socket://127.0.0.1:9" });
            cupsd->add_queue("Kitchen", { .device_uri = "socket://127.0.0.1:9" });
        }
        // Kept for the child's whole life: the process ends inside the event loop.
        static auto* service = test_service::TestService::start().release();
        service->add_organization({ std::string(organization_id), "Noodle Bar", "noodle-bar" });
        if (prepare)
            prepare(*service);
        auto const log_file = data_dir / "logs" / "tray.log";
        log::Settings log_settings;
        log_settings.directory = log_file.parent_path();
        log_settings.file_name = log_file.filename().string();
        log_settings.to_stdout = false;
        if (!log::init(log_settings))
            shell::fatal("the log could not be opened");

        shell::Builder builder;
        builder.plugin(std::make_unique<shell::DialogPlugin>());
        builder.setup([&, log_file](shell::AppHandle const& app) -> Result<void> {
            tavrel::test::arm_loop_time_limit(app);
            tavrel::test::answer_dialogs([](tavrel::test::SeenDialog const& dialog) -> std::optional<std::string> {
                tavrel::test::write_report("dialog " + tavrel::test::describe(dialog) + "\n");
                ++g_dialogs_seen;
                if (g_leave_dialogs_open)
                    return tavrel::test::leave_dialog_open;
                return tavrel::test::press_first_button(dialog);
            });

            Scene scene { .app = app, .service = service, .situation = situation, .auth = nullptr, .print = nullptr, .log_file = log_file };
            if (situation.account_service) {
                auto auth = auth::AuthService::create({
                    .data_dir = data_dir,
                    .configured_address = service->base_url(),
                    .key_store = auth::open_secret_store_entry(key_service, "auth-key").value(),
                    .runtime = app.shared_runtime(),
                });
                if (!auth)
                    return forward_error(auth);
                scene.auth = *auth;
                if (situation.signed_in) {
                    auth::UserInfo const user { "u7", "Sreyleak", "sreyleak@example.com" };
                    auto token = service->add_user({ user.id, user.name, user.email });
                    if (auto stored = scene.auth->persist_session({ token, user }); !stored)
                        return forward_error(stored);
                    if (situation.organization)
                        (void)scene.auth->save_selected_organization({ std::string(organization_id), "Noodle Bar", "noodle-bar" });
                }
                app.manage(scene.auth);
            }
            if (situation.print_service && scene.auth) {
                jobs::PrintServiceSettings settings;
                settings.realtime_timings = { .head_timeout = 2s, .idle_timeout = 5s, .backoff_step = 50ms, .backoff_cap = 200ms };
                auto print = jobs::PrintService::create(session::print_application(app, &refresh_tray_menu), scene.auth, std::move(settings));
                if (!print)
                    return forward_error(print);
                scene.print = *print;
                app.manage(scene.print);
            }

            // The icon as the setup hook builds it.
            auto menu = build_tray_menu(app);
            if (!menu)
                return forward_error(menu);
            tavrel::test::write_report("at setup: " + test::menu_text(*menu) + "\n");
            if (situation.tray_icon) {
                auto icon = shell::TrayIconBuilder(std::string(tray_icon_id))
                                .tooltip("Tavrel Printer Client")
                                .menu(std::move(*menu))
                                .show_menu_on_left_click(false)
                                .on_menu_event(&on_tray_menu_event)
                                .on_tray_icon_event(&on_tray_icon_event)
                                .build(app);
                if (!icon)
                    return forward_error(icon);
            }

            auto run = [](Scene scene, Scenario scenario) -> runtime::Task<void> {
                auto task = scenario(scene);
                co_await std::move(task);
                scene.app.exit(0);
            };
            app.runtime().spawn(run(std::move(scene), scenario));
            return {};
        });
        auto context = tavrel::test::test_context();
        context.package.version = { .major = 0, .minor = 2, .patch = 0, .pre_release = {}, .build_metadata = {} };
        auto app = builder.build(std::move(context));
        if (!app)
            shell::fatal("build failed: " + app.error());
        app->run();
    });
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
    return outcome;
}

// --- The menu in each situation.

struct MenuRow {
    char const* name;
    Situation situation;
    std::string after_start_up;
};

runtime::Task<void> show_menus(Scene scene, std::string expected)
{
    co_await start_up(scene);
    // The connection status arrives from the listener after the start-up.
    auto const app = scene.app;
    auto shows_expected = [app, expected] { return icon_menu(app) == expected; };
    co_await until(std::move(shows_expected), "showed the expected menu");
    tavrel::test::write_report("after start-up: " + icon_menu(scene.app) + "\n");
    auto built = build_tray_menu(scene.app);
    tavrel::test::write_report("built: " + (built ? test::menu_text(*built) : built.error()) + "\n");
}

void PrintTo(MenuRow const& row, std::ostream* out)
{
    *out << row.name;
}

class TrayMenus : public ::testing::TestWithParam<MenuRow> { };

TEST_P(TrayMenus, FollowTheLoadedSessionAndTheStatus)
{
    auto const& row = GetParam();
    auto outcome = run_tray_scenario(row.situation, [expected = row.after_start_up](Scene scene) { return show_menus(std::move(scene), expected); });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    // The menu of the setup is the signed-out one until the session is loaded.
    EXPECT_EQ(outcome.report,
        "at setup: " + std::string(test::signed_out_menu) + "\n"
            + "after start-up: " + row.after_start_up + "\n"
            + "built: " + row.after_start_up + "\n")
        << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(EverySituation, TrayMenus,
    ::testing::Values(
        MenuRow { "NoAccountService", { .account_service = false, .print_service = false }, test::signed_out_menu },
        MenuRow { "SignedOut", {}, test::signed_out_menu },
        MenuRow { "SignedInWithoutPrintService", { .signed_in = true, .print_service = false },
            test::signed_in_menu("Status: Disconnected", true) },
        MenuRow { "SignedInAndConnected", { .signed_in = true }, test::signed_in_menu("Status: Connected", false) }),
    [](auto const& info) { return std::string(info.param.name); });

runtime::Task<void> refresh_without_icon(Scene scene)
{
    co_await start_up(scene);
    tavrel::test::write_report("icon: " + icon_menu(scene.app) + "\n");
    tavrel::test::write_report("tray log lines: " + std::to_string(log_lines_with(scene, "[tray]")) + "\n");
}

// Without the icon `main` (before the setup hook has made it) the refresh does nothing at all.
TEST(TrayRefresh, WithoutTheIconDoesNothing)
{
    auto outcome = run_tray_scenario({ .signed_in = true, .print_service = false, .tray_icon = false }, &refresh_without_icon);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "at setup: " + std::string(test::signed_out_menu) + "\n"
            + "icon: <no icon>\n"
              "tray log lines: 0\n")
        << outcome.describe();
}

// --- Clicks on the menu.

// When a click has had its effect.
enum class Settle {
    AtOnce,           // the handler's work is done when it returns
    Dialog,           // a dialog has been seen
    WindowShown,      // the window is visible
    SignedOutShown,   // the window is visible and the menu is the signed-out one
    NewStream,        // the listener has opened a new stream
    ProcessEnds,      // the application ends
};

struct ClickRow {
    char const* name;
    Situation situation;
    std::string id;
    Settle settle;
    void (*prepare)(test_service::TestService&);
    std::string expected; // the report after the setup line
};

constexpr char const* signed_out_ids = "show-window - sign-in - check-updates - about - exit";
constexpr char const* connected_ids = "show-window - status - sign-out - sync-printers - check-updates - about - exit";
constexpr char const* disconnected_ids = "show-window - status reconnect-realtime - sign-out - sync-printers - check-updates - about - exit";

// Connected, and the menu says so: the status changes before the menu follows it.
bool shows_connected(Scene const& scene)
{
    return jobs::connection_status(*scene.print) == ConnectionStatus::Connected && icon_menu_ids(scene.app) == connected_ids;
}

runtime::Task<void> click(Scene scene, std::string id, Settle settle)
{
    auto const app = scene.app;
    auto* service = scene.service;
    co_await start_up(scene);
    if (scene.print && scene.situation.signed_in) {
        auto connected = [scene] { return shows_connected(scene); };
        co_await until(std::move(connected), "connected");
    }
    auto hide = [app] { (void)app.window("main")->hide(); };
    co_await on_main_thread(app, std::move(hide));
    auto const streams_before = service->requests("/api/realtime").size();

    // Lambdas with captures are named before they are awaited (see DEVELOPING.md).
    auto press = [app, id] { on_tray_menu_event(app, shell::MenuEvent { .id = id }); };
    co_await on_main_thread(app, std::move(press));
    std::function<bool()> settled;
    switch (settle) {
    case Settle::AtOnce:
    case Settle::ProcessEnds:
        break;
    case Settle::Dialog:
        settled = [] { return g_dialogs_seen > 0; };
        break;
    case Settle::WindowShown:
        settled = [app] { return window_visible(app); };
        break;
    case Settle::SignedOutShown:
        settled = [app] { return window_visible(app) && icon_menu(app) == test::signed_out_menu; };
        break;
    case Settle::NewStream:
        // The client reports Connecting before it asks for the new stream, and Connected once
        // the stream's head has come.
        settled = [scene, service, streams_before] {
            return service->requests("/api/realtime").size() > streams_before && shows_connected(scene);
        };
        break;
    }
    if (settled)
        co_await until(std::move(settled), "settled");
    if (settle == Settle::ProcessEnds) {
        // Exit ends the loop, which aborts this task; the time limit of the loop ends a child
        // whose exit did nothing.
        co_await runtime::sleep_for(60s);
    }

    tavrel::test::write_report(std::string("window ") + (window_visible(app) ? "visible" : "hidden") + "\n");
    tavrel::test::write_report("menu " + icon_menu_ids(app) + "\n");
    tavrel::test::write_report("service: sign-outs " + std::to_string(service->requests("/api/auth/sign-out").size())
        + ", printer syncs " + std::to_string(service->requests(printers_path()).size()) + ", new streams "
        + std::to_string(service->requests("/api/realtime").size() - streams_before) + "\n");
    tavrel::test::write_report("reconnect requests logged " + std::to_string(log_lines_with(scene, "[print-jobs] Manual reconnect requested")) + "\n");
}

void PrintTo(ClickRow const& row, std::ostream* out)
{
    *out << row.name;
}

class TrayClicks : public ::testing::TestWithParam<ClickRow> { };

TEST_P(TrayClicks, DoWhatTheItemSays)
{
    auto const& row = GetParam();
    auto outcome = run_tray_scenario(
        row.situation, [id = row.id, settle = row.settle](Scene scene) { return click(std::move(scene), id, settle); }, row.prepare);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    auto const setup_line = outcome.report.find('\n');
    EXPECT_EQ(outcome.report.substr(setup_line + 1), row.expected) << outcome.describe();
}

std::string quiet_service(std::size_t printer_syncs = 0, std::size_t new_streams = 0)
{
    return "service: sign-outs 0, printer syncs " + std::to_string(printer_syncs) + ", new streams " + std::to_string(new_streams) + "\n";
}

std::string sync_dialog(std::string const& kind, std::string const& text)
{
    return "dialog " + kind + " [Sync Printers] " + text + " {OK}\n";
}

Situation const signed_in { .signed_in = true };
Situation const signed_in_with_printers { .signed_in = true, .printers = true };
Situation const signed_in_without_organization { .signed_in = true, .organization = false, .printers = true };

INSTANTIATE_TEST_SUITE_P(EveryItem, TrayClicks,
    ::testing::Values(
        ClickRow { "ShowWindow", {}, "show-window", Settle::WindowShown, nullptr,
            "window visible\nmenu " + std::string(signed_out_ids) + "\n" + quiet_service() + "reconnect requests logged 0\n" },
        ClickRow { "SignInShowsTheWindow", {}, "sign-in", Settle::WindowShown, nullptr,
            "window visible\nmenu " + std::string(signed_out_ids) + "\n" + quiet_service() + "reconnect requests logged 0\n" },
        ClickRow { "TheStatusLineDoesNothing", signed_in, "status", Settle::AtOnce, nullptr,
            "window hidden\nmenu " + std::string(connected_ids) + "\n" + quiet_service() + "reconnect requests logged 0\n" },
        ClickRow { "AnUnknownIdDoesNothing", signed_in, "print-now", Settle::AtOnce, nullptr,
            "window hidden\nmenu " + std::string(connected_ids) + "\n" + quiet_service() + "reconnect requests logged 0\n" },
        ClickRow { "About", {}, "about", Settle::Dialog, nullptr,
            "dialog info [About] Version: 0.2.0\n\nTavrel Printer is a cross-platform printing client that automatically prints "
            "receipts and documents when connected to Tavrel POS. {OK}\n"
            "window hidden\nmenu "
                + std::string(signed_out_ids) + "\n" + quiet_service() + "reconnect requests logged 0\n" },
        ClickRow { "ExitEndsTheProcessWithCodeZero", {}, "exit", Settle::ProcessEnds, nullptr, "" },
        ClickRow { "SignOutShowsTheWindowAndTheSignedOutMenu", signed_in, "sign-out", Settle::SignedOutShown, nullptr,
            "window visible\nmenu " + std::string(signed_out_ids) + "\nservice: sign-outs 1, printer syncs 0, new streams 0\n"
                + "reconnect requests logged 0\n" },
        ClickRow { "SyncPrinters", signed_in_with_printers, "sync-printers", Settle::Dialog, nullptr,
            sync_dialog("info", "Successfully synced 2 printer(s).") + "window hidden\nmenu " + connected_ids + "\n" + quiet_service(1)
                + "reconnect requests logged 0\n" },
        ClickRow { "SyncPrintersRateLimitedWithRetry", signed_in_with_printers, "sync-printers", Settle::Dialog,
            [](test_service::TestService& service) {
                service.script("POST", printers_path(), { .status = 429, .body = "{}", .headers = { { "X-RateLimit-Remaining", "30" } } });
            },
            sync_dialog("warning", "Rate limited. Please try again in 30 second(s).") + "window hidden\nmenu " + connected_ids + "\n"
                + quiet_service(1) + "reconnect requests logged 0\n" },
        ClickRow { "SyncPrintersRateLimitedWithoutRetry", signed_in_with_printers, "sync-printers", Settle::Dialog,
            [](test_service::TestService& service) { service.script("POST", printers_path(), { .status = 429, .body = "{}" }); },
            sync_dialog("warning", "Rate limited. Please try again later.") + "window hidden\nmenu " + connected_ids + "\n"
                + quiet_service(1) + "reconnect requests logged 0\n" },
        ClickRow { "SyncPrintersRefused", signed_in_with_printers, "sync-printers", Settle::Dialog,
            [](test_service::TestService& service) { service.script("POST", printers_path(), { .status = 500, .body = "{}" }); },
            sync_dialog("error", "Failed to sync printers. 2 printer(s) could not be synced.") + "window hidden\nmenu " + connected_ids
                + "\n" + quiet_service(1) + "reconnect requests logged 0\n" },
        ClickRow { "SyncPrintersWithoutOrganization", signed_in_without_organization, "sync-printers", Settle::Dialog, nullptr,
            sync_dialog("error", "Failed to sync printers: No organization selected") + "window hidden\nmenu " + connected_ids + "\n"
                + quiet_service() + "reconnect requests logged 0\n" },
        ClickRow { "ReconnectRestartsTheStream", signed_in, "reconnect-realtime", Settle::NewStream, nullptr,
            "window hidden\nmenu " + std::string(connected_ids) + "\n" + quiet_service(0, 1) + "reconnect requests logged 1\n" },
        ClickRow { "ReconnectWithoutPrintServiceDoesNothing", { .signed_in = true, .print_service = false }, "reconnect-realtime",
            Settle::AtOnce, nullptr,
            "window hidden\nmenu " + std::string(disconnected_ids) + "\n" + quiet_service() + "reconnect requests logged 0\n" }),
    [](auto const& info) { return std::string(info.param.name); });

// --- Events of the icon itself.

runtime::Task<void> icon_events(Scene scene)
{
    using shell::MouseButton;
    using shell::MouseButtonState;
    using shell::TrayIconEvent;
    struct Row {
        char const* name;
        TrayIconEvent event;
    };
    std::vector<Row> const rows {
        { "left down", { TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down } },
        { "right up", { TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up } },
        { "right down", { TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Down } },
        { "middle up", { TrayIconEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up } },
        { "double click", { TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up } },
        { "enter", { TrayIconEvent::Kind::Enter, MouseButton::Left, MouseButtonState::Up } },
        { "move", { TrayIconEvent::Kind::Move, MouseButton::Left, MouseButtonState::Up } },
        { "leave", { TrayIconEvent::Kind::Leave, MouseButton::Left, MouseButtonState::Up } },
        { "left up", { TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up } },
    };
    auto const app = scene.app;
    for (auto const& row : rows) {
        // Hidden before, and read right after the handler on the main thread, where the
        // window requests of show_main_window are carried out at once.
        auto deliver = [app, event = row.event, name = std::string(row.name)] {
            (void)app.window("main")->hide();
            on_tray_icon_event(app, event);
            tavrel::test::write_report(name + (window_visible(app) ? ": visible\n" : ": hidden\n"));
        };
        co_await on_main_thread(app, std::move(deliver));
    }
}

TEST(TrayIconEvents, OnlyTheReleaseOfALeftClickShowsTheWindow)
{
    auto outcome = run_tray_scenario({}, &icon_events);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "at setup: " + std::string(test::signed_out_menu) + "\n"
            + "left down: hidden\nright up: hidden\nright down: hidden\nmiddle up: hidden\ndouble click: hidden\n"
              "enter: hidden\nmove: hidden\nleave: hidden\nleft up: visible\n")
        << outcome.describe();
}

// --- Open dialogs and printing.

// Each Check for Updates without an updater ends in an error dialog, here left unanswered; more
// of them than the runtime has blocking threads. A print still reaches the spooler.
runtime::Task<void> print_with_open_dialogs(Scene scene)
{
    constexpr int open_dialogs = 6;
    g_leave_dialogs_open = true;
    auto const app = scene.app;
    for (int i = 0; i < open_dialogs; ++i) {
        auto press = [app] { on_tray_menu_event(app, shell::MenuEvent { .id = "check-updates" }); };
        co_await on_main_thread(app, std::move(press));
    }
    auto all_open = [] { return g_dialogs_seen == open_dialogs; };
    co_await until(std::move(all_open), "showed every dialog");

    auto print = [] {
        std::uint8_t const bytes[] = { 'o', 'k', '\n' };
        auto job = printer_access::print_raw_document("Bar", bytes, "printed beside open dialogs");
        return job ? std::string("a job") : "the failure " + job.error().message;
    };
    // Only a starved blocking pool reaches the limit.
    auto printed = co_await runtime::timeout(20s, app.runtime().spawn_blocking(std::move(print)));
    tavrel::test::write_report("printed: " + printed.value_or("<never ran>") + "\n");
}

TEST(TrayDialogs, OpenDialogsLeavePrintingAlone)
{
    auto outcome = run_tray_scenario({ .printers = true }, &print_with_open_dialogs);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    std::string dialogs;
    for (int i = 0; i < 6; ++i)
        dialogs += "dialog error [Check for Updates] An error occurred while checking for updates. Please try again later. {OK}\n";
    EXPECT_EQ(outcome.report, "at setup: " + std::string(test::signed_out_menu) + "\n" + dialogs + "printed: a job\n") << outcome.describe();
}

// --- Exit while the service holds a request open.

// The time on the machine's steady clock, which the parent shares with the child.
std::int64_t steady_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

runtime::Task<void> exit_during_sync(Scene scene)
{
    auto const app = scene.app;
    auto* service = scene.service;
    co_await start_up(scene);
    auto press_sync = [app] { on_tray_menu_event(app, shell::MenuEvent { .id = "sync-printers" }); };
    co_await on_main_thread(app, std::move(press_sync));
    auto held = [service] { return !service->requests(printers_path()).empty(); };
    co_await until(std::move(held), "sent the printer list");

    tavrel::test::write_report("exit at " + std::to_string(steady_now_ms()) + "\n");
    auto press_exit = [app] { on_tray_menu_event(app, shell::MenuEvent { .id = "exit" }); };
    co_await on_main_thread(app, std::move(press_exit));
    // Exit ends the loop, which aborts this task.
    co_await runtime::sleep_for(60s);
}

// The service answers the printer list after a minute; Exit must not wait for it. Without the
// abort the request would end only at the client's own limit (http::default_total_timeout, 30 s),
// so the bound sits well below that and well above a sanitized process's teardown on a busy machine.
TEST(TrayExit, EndsTheProcessWhileARequestIsHeld)
{
    auto outcome = run_tray_scenario(signed_in_with_printers, &exit_during_sync, [](test_service::TestService& service) {
        service.script_always("POST", printers_path(), { .status = 200, .body = "{}", .delay = 60s });
    });
    auto const ended_ms = steady_now_ms();
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    auto const at = outcome.report.find("exit at ");
    ASSERT_NE(at, std::string::npos) << outcome.describe();
    auto const exit_ms = std::stoll(outcome.report.substr(at + 8));
    static_assert(http::default_total_timeout >= 30s);
    EXPECT_LT(ended_ms - exit_ms, 15000) << "the process ended " << ended_ms - exit_ms << " ms after Exit";
}

} // namespace
} // namespace tavrel::tray
