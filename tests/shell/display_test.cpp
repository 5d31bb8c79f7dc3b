/*
 * Drives whole applications with a real GTK window and WebKit view, each in a child process
 * started by run_in_child. The parent then checks the child's exit status, its error output and
 * the report it wrote. The page tests load a page from an asset table or from a local HTTP server.
 * That page exercises the bridge, the invoke key, access rights, assets and events, then hands its
 * findings to a "report" command whose handler writes them out and ends the child. Other tests
 * cover window lookup and close prevention through on_window_event, local storage kept across two
 * runs given one folder, and the exit codes the event loop ends with.
 */
#include <tavrel/shell/app.h>

#include <tavrel/result/result.h>
#include <tavrel/shell/access.h>

#include "app_child.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Each test runs one application in a child process (see app_child.h); the parent checks what the
// child reports.

namespace tavrel::shell {
namespace {

using json = nlohmann::json;
using test::ChildOutcome;
using test::arm_loop_time_limit;
using test::asset_table;
using test::run_in_child;
using test::test_context;
using test::write_report;

// Finds the first toplevel window whose single child is a WebKit view, or returns nullptr. Only
// the list is freed; the windows in it stay as they are.
WebKitWebView* find_web_view()
{
    WebKitWebView* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !view; item = item->next) {
        // Only GtkBin windows have a single child to look at; other toplevels are skipped.
        GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child))
            view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return view;
}

// Scans every toplevel, so when several share the title the last one listed is returned; returns
// nullptr when none matches.
GtkWindow* find_window_titled(char const* title)
{
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        char const* this_title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (this_title && std::string_view(this_title) == title)
            found = GTK_WINDOW(item->data);
    }
    g_list_free(toplevels);
    return found;
}

std::filesystem::path snapshot_path()
{
    // The snapshot goes to the build's test output folder; the first page test removes it
    // beforehand, so a stale file cannot pass the size check.
    return std::filesystem::path(TAVREL_SHELL_TEST_OUTPUT_DIR) / "shell-bridge-page.png";
}

// Saves a PNG of the page, then ends the child with code 0.
void snapshot_and_exit(AppHandle const& app)
{
    // Without a view there is nothing to capture, and exit code 4 makes the parent's
    // exited_with(0) check fail.
    WebKitWebView* view = find_web_view();
    if (!view) {
        write_report("\n<no web view for the snapshot>");
        app.exit(4);
        return;
    }
    // The snapshot finishes later on the event loop, after this function returns, so a heap copy
    // of the handle travels as the callback's user data. The child exits with 0 whether or not the
    // capture worked; a failed capture shows up only in the parent's file-size check.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership of the heap handle made below, so it is deleted when the callback
            // returns.
            std::unique_ptr<AppHandle> app(static_cast<AppHandle*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface) {
                cairo_surface_write_to_png(surface, snapshot_path().c_str());
                cairo_surface_destroy(surface);
            } else {
                // On failure the surface is null and the GError must be freed here.
                g_error_free(error);
            }
            app->exit(0);
        },
        new AppHandle(app));
}

// The page checks every path of the bridge from inside WebKit and hands its findings to the
// "report" command. Raw messages forge calls without the bridge, as a hostile frame would.
constexpr char const* test_page_html = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge test</title>
<style>body { font: 16px sans-serif; margin: 24px; } li.ok { color: #060; } li.bad { color: #a00; }</style>
<script type="module" src="/assets/app.js"></script>
</head><body><h1>Bridge test page</h1><ul id="results"></ul></body></html>
)HTML";

// outcome() turns every call into {ok, value}, or {ok:false, type, error} on rejection, recording
// whether a string was thrown. The raw postMessage calls send [command, key, arguments] directly,
// one with a wrong key and one with no key at all. waitFor polls every 10 ms until the second
// listener has its events. The report is sent after two animation frames, once the result list has
// been laid out for the snapshot.
constexpr char const* test_page_script = R"JS(
const bridge = window.__TAVREL__;
const raw = window.webkit.messageHandlers.tavrel;
const results = {};

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, type: typeof error, error: typeof error === 'string' ? error : error.message };
  }
}
function waitFor(condition) {
  return new Promise((resolve) => {
    const check = () => condition() ? resolve() : setTimeout(check, 10);
    check();
  });
}

try {
  results.frozen = Object.isFrozen(bridge);
  try { window.__TAVREL__ = null; } catch (error) { }
  results.replaceable = window.__TAVREL__ !== bridge;

  results.echo = await outcome(bridge.invoke('echo', { text: 'h\u00e9llo', n: 3 }));
  results.unknown = await outcome(bridge.invoke('nope'));
  results.wrongKey = await outcome(raw.postMessage(['echo', 'not-the-key-00000000', '{}']));
  results.noKey = await outcome(raw.postMessage(['echo']));
  results.plugin = await outcome(bridge.invoke('plugin:dialog|message', { message: 'hi' }));
  results.windowChange = await outcome(bridge.invoke('core:window|hide'));
  results.appName = await outcome(bridge.invoke('core:app|name'));
  results.badListen = await outcome(bridge.invoke('core:event|listen', { handler: 1 }));

  results.asset = await outcome(fetch('/index.html').then((response) => response.status));
  results.missingAsset = await outcome(fetch('/assets/missing.js').then((response) => response.status));

  let firstCount = 0;
  const second = [];
  let resolveFirst;
  const firstEvent = new Promise((resolve) => { resolveFirst = resolve; });
  const unlistenFirst = await bridge.listen('test-event', (payload) => { firstCount += 1; resolveFirst(payload); });
  await bridge.listen('test-event', (payload) => { second.push(payload); });
  await bridge.invoke('emit_now');
  results.event = await firstEvent;
  await waitFor(() => second.length >= 1);
  await unlistenFirst();
  await bridge.invoke('emit_now');
  await waitFor(() => second.length >= 2);
  results.afterUnlisten = { first: firstCount, second: second.length };
} catch (error) {
  results.fault = String(error && error.stack || error);
}

const list = document.getElementById('results');
for (const [name, value] of Object.entries(results)) {
  const item = document.createElement('li');
  item.textContent = name + ': ' + JSON.stringify(value);
  list.appendChild(item);
}
requestAnimationFrame(() => requestAnimationFrame(() => bridge.invoke('report', results)));
)JS";

TEST(PageBridge, CommandsEventsAndAssetsThroughTheRealPage)
{
    std::filesystem::remove(snapshot_path());
    auto outcome = run_in_child([] {
        // Static so the captureless handler can count the echo calls that reach the program.
        static std::atomic<int> echo_calls { 0 };
        Builder builder;
        // Returning false hands the call back to the shell, which then rejects unknown commands
        // such as "nope" as not found.
        builder.invoke_handler([](InvokeCall& call) {
            if (call.command == "echo") {
                ++echo_calls;
                // Answered from another thread, as a task command would be.
                std::thread([call = std::move(call)]() mutable { call.responder.resolve(call.arguments); }).detach();
                return true;
            }
            if (call.command == "emit_now") {
                // The event is emitted from another thread while the command resolves at once, so
                // the page waits for the event separately from the invoke.
                std::thread([app = call.handle()] { (void)app.emit("test-event", R"({"n":1,"text":"h\u00e9llo"})"); }).detach();
                call.responder.resolve("null");
                return true;
            }
            if (call.command == "report") {
                // echoCalls is added so the parent can check that the refused raw calls never
                // reached this handler; only the bridge echo counts.
                auto findings = json::parse(call.arguments);
                findings["echoCalls"] = echo_calls.load();
                write_report(findings.dump());
                call.responder.resolve("null");
                // The page's invoke is resolved first; the child then exits with 0 from the
                // snapshot callback.
                snapshot_and_exit(call.handle());
                return true;
            }
            return false;
        });
        builder.setup([](AppHandle const& app) -> Result<void> {
            arm_loop_time_limit(app);
            return {};
        });
        auto context = test_context();
        // The asset table maps request paths to contents; "/assets/missing.js" is deliberately
        // absent.
        context.assets = asset_table({ { "/index.html", test_page_html }, { "/assets/app.js", test_page_script } });
        auto app = builder.build(std::move(context));
        if (!app)
            fatal("build failed: " + app.error());
        app->run();
    });

    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    // Parsing without exceptions turns a bad report into a discarded value, so the next assertion
    // fails instead of the test throwing.
    auto report = json::parse(outcome.report, nullptr, false);
    ASSERT_TRUE(report.is_object()) << outcome.describe();
    ASSERT_FALSE(report.contains("fault")) << report["fault"];

    // The shape outcome() gives for a string rejection: ok false, type "string", and the message.
    auto rejected = [](json const& result) { return json { { "ok", false }, { "type", "string" }, { "error", result } }; };
    EXPECT_EQ(report["echo"], (json { { "ok", true }, { "value", { { "text", "h\u00e9llo" }, { "n", 3 } } } }));
    EXPECT_EQ(report["unknown"], rejected("Command nope not found"));
    EXPECT_EQ(report["wrongKey"].value("error", ""), "Invalid invoke key") << report["wrongKey"];
    EXPECT_EQ(report["noKey"].value("error", ""), "Invalid invoke key") << report["noKey"];
    EXPECT_EQ(report["echoCalls"], 1) << "a refused call reached the program's handler";
    EXPECT_EQ(report["plugin"], rejected("Command plugin:dialog|message not allowed"));
    EXPECT_EQ(report["windowChange"], rejected("Command core:window|hide not allowed"));
    EXPECT_EQ(report["appName"], (json { { "ok", true }, { "value", "Shell Test Client" } }));
    // The page passed a handler but no event, so the rejection uses the same text as
    // invalid_arguments_text with the complaint for the missing key.
    EXPECT_EQ(report["badListen"],
        rejected("invalid args `event` for command `core:event|listen`: command core:event|listen missing required key event"));
    EXPECT_EQ(report["frozen"], true);
    EXPECT_EQ(report["replaceable"], false);

    EXPECT_EQ(report["asset"], (json { { "ok", true }, { "value", 200 } }));
    // value("ok", true) treats a missing ok as success, so only an explicit failed fetch passes.
    EXPECT_EQ(report["missingAsset"].value("ok", true), false) << "fetching a path outside the table gave " << report["missingAsset"];

    EXPECT_EQ(report["event"], (json { { "n", 1 }, { "text", "h\u00e9llo" } }));
    // The first listener saw one emit before it was removed, and the second saw both.
    EXPECT_EQ(report["afterUnlisten"], (json { { "first", 1 }, { "second", 2 } })) << "the unlistened handler kept receiving";

    std::error_code error;
    EXPECT_GT(std::filesystem::file_size(snapshot_path(), error), 1000u) << "no snapshot at " << snapshot_path();
}

TEST(PageBridge, RemotePageMayCallNothing)
{
    auto outcome = run_in_child([] {
        // Statics, so the captureless handlers and the detached server thread can reach them after
        // the lambda returns.
        static std::atomic<int> program_calls { 0 };
        Builder builder;
        // The key is read before build so it can be embedded in the remote page's script.
        auto key = builder.invoke_key();

        // A remote page that knows the key still may not call anything.
        static httplib::Server server;
        // json(key).dump() yields a quoted, escaped string, so the key lands in the script as a
        // JavaScript string literal.
        auto page = std::string(R"HTML(<!doctype html><html><body><script>
(async () => {
  const key = )HTML") + json(key).dump() + R"HTML(;
  const raw = window.webkit.messageHandlers.tavrel;
  const call = async (message) => {
    try { return { ok: true, value: await raw.postMessage(message) }; }
    catch (error) { return { ok: false, error: typeof error === 'string' ? error : error.message }; }
  };
  const results = { bridge: typeof window.__TAVREL__ };
  results.listen = await call(['core:event|listen', key, JSON.stringify({ event: 'x', handler: 1 })]);
  results.program = await call(['echo', key, '{}']);
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
})();
</script></body></html>)HTML";
        server.Get("/", [page](httplib::Request const&, httplib::Response& response) { response.set_content(page, "text/html"); });

        // Filled in by the setup hook, so the POST handler on the server thread can end the app.
        static std::optional<AppHandle> running;
        server.Post("/report", [](httplib::Request const& request, httplib::Response& response) {
            auto findings = json::parse(request.body, nullptr, false);
            findings["programCalls"] = program_calls.load();
            write_report(findings.dump());
            response.set_content("{}", "application/json");
            running->exit(0);
        });
        // bind_to_any_port picks a free loopback port; listening then runs on a detached thread
        // for the rest of the child's life.
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread([] { server.listen_after_bind(); }).detach();

        builder.invoke_handler([](InvokeCall& call) {
            ++program_calls;
            call.responder.resolve("null");
            return true;
        });
        builder.setup([](AppHandle const& app) -> Result<void> {
            running = app;
            arm_loop_time_limit(app);
            return {};
        });
        // Given a URL, the test context points the window at the remote page instead of the asset
        // table.
        auto app = builder.build(test_context("http://127.0.0.1:" + std::to_string(port) + "/"));
        if (!app)
            fatal("build failed: " + app.error());
        app->run();
    });

    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    auto report = json::parse(outcome.report, nullptr, false);
    ASSERT_TRUE(report.is_object()) << outcome.describe();
    EXPECT_EQ(report["bridge"], "undefined") << "the bridge (and its key) must not be given to a remote page";
    EXPECT_EQ(report["listen"], (json { { "ok", false }, { "error", "Command core:event|listen not allowed" } }));
    EXPECT_EQ(report["program"], (json { { "ok", false }, { "error", "Command echo not allowed" } }));
    // Both raw calls were refused before the program's handler, so its counter never moved.
    EXPECT_EQ(report["programCalls"], 0);
}

TEST(PageBridge, WebStorageOutlivesTheProcess)
{
    // mkdtemp fills in the X's of the array; the same folder is given to both runs.
    char folder[] = "/tmp/tavrel-shell-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    auto run_page = [&] {
        return run_in_child(
            [] {
                Builder builder;
                builder.invoke_handler([](InvokeCall& call) {
                    if (call.command != "report")
                        return false;
                    write_report(call.arguments);
                    call.responder.resolve("null");
                    call.handle().exit(0);
                    return true;
                });
                builder.setup([](AppHandle const& app) -> Result<void> {
                    arm_loop_time_limit(app);
                    return {};
                });
                auto context = test_context();
                // The page reads the key before writing it, so the first run reports null and the
                // second sees the first run's value.
                context.assets = asset_table({ { "/index.html", R"HTML(<!doctype html><script>
const before = localStorage.getItem('kept');
localStorage.setItem('kept', 'from the first run');
window.__TAVREL__.invoke('report', { before });
</script>)HTML" } });
                auto app = builder.build(std::move(context));
                if (!app)
                    fatal("build failed: " + app.error());
                app->run();
            },
            folder);
    };

    // The runs are sequential; the second child starts only after the first has exited.
    auto first = run_page();
    ASSERT_TRUE(first.exited_with(0)) << first.describe();
    EXPECT_EQ(json::parse(first.report, nullptr, false), (json { { "before", nullptr } })) << first.describe();
    auto second = run_page();
    ASSERT_TRUE(second.exited_with(0)) << second.describe();
    EXPECT_EQ(json::parse(second.report, nullptr, false), (json { { "before", "from the first run" } })) << second.describe();
    // The shared folder is removed only after both runs are done.
    std::filesystem::remove_all(folder);
}

TEST(Windows, CreatedBeforeSetupAndCloseRequestCanBePrevented)
{
    auto outcome = run_in_child([] {
        // Statics, so the captureless window-event handler and the idle callback can share
        // findings and the flag.
        static json findings = json::object();
        // Only the first close request is prevented; the flag is cleared at once, so the second
        // close goes through.
        static bool prevent = true;
        Builder builder;
        builder.on_window_event([](Window const& window, WindowEvent const& event) {
            // The first close request is prevented, and an idle callback then checks that the
            // window is still visible and closes it again. That second request is not prevented,
            // which leads to Destroyed and makes closeRequests 2.
            if (auto const* close = std::get_if<CloseRequested>(&event)) {
                findings["closeRequests"] = findings.value("closeRequests", 0) + 1;
                if (prevent) {
                    close->prevent_close();
                    prevent = false;
                    // After the close request has been handled: the window is still there.
                    g_idle_add(
                        [](gpointer) -> gboolean {
                            auto* window = find_window_titled("Shell test");
                            findings["keptAfterPrevent"] = window && gtk_widget_get_visible(GTK_WIDGET(window));
                            gtk_window_close(window);
                            return G_SOURCE_REMOVE;
                        },
                        nullptr);
                }
            } else if (std::holds_alternative<Destroyed>(event)) {
                findings["destroyed"] = window.label();
                write_report(findings.dump());
                // Ends the child immediately from the Destroyed event with code 0, right after the
                // report is written.
                std::exit(0);
            }
        });
        builder.setup([](AppHandle const& app) -> Result<void> {
            arm_loop_time_limit(app);
            // The "main" window already exists when setup runs, before the loop starts, while
            // "other" is unknown.
            auto window = app.window("main");
            findings["windowAtSetup"] = window.has_value();
            findings["title"] = window ? window->title() : "";
            findings["visible"] = window && window->is_visible();
            findings["unknownWindow"] = app.window("other").has_value();
            // From a worker thread, the title query waits for the main thread.
            std::string title_from_worker;
            std::atomic<bool> answered { false };
            std::thread worker([&] {
                title_from_worker = app.window("main")->title();
                answered = true;
            });
            // The main thread keeps serving while the worker waits.
            while (!answered)
                g_main_context_iteration(nullptr, FALSE);
            // answered is already true here, so the join only collects the finished thread.
            worker.join();
            findings["titleFromWorker"] = title_from_worker;
            // Closing the window from setup makes the first close request, which the handler
            // prevents.
            gtk_window_close(find_window_titled("Shell test"));
            return {};
        });
        auto context = test_context();
        context.assets = asset_table({ { "/index.html", "<!doctype html><title>t</title><p>close test</p>" } });
        auto app = builder.build(std::move(context));
        if (!app)
            fatal("build failed: " + app.error());
        app->run();
    });

    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    auto report = json::parse(outcome.report, nullptr, false);
    ASSERT_TRUE(report.is_object()) << outcome.describe();
    EXPECT_EQ(report["windowAtSetup"], true);
    EXPECT_EQ(report["title"], "Shell test");
    EXPECT_EQ(report["titleFromWorker"], "Shell test");
    EXPECT_EQ(report["visible"], true);
    EXPECT_EQ(report["unknownWindow"], false);
    EXPECT_EQ(report["closeRequests"], 2);
    EXPECT_EQ(report["keptAfterPrevent"], true) << "prevent_close() did not keep the window";
    EXPECT_EQ(report["destroyed"], "main");
}

TEST(EventLoop, EndsWithTheRequestedCode)
{
    struct Case {
        std::string name;
        std::function<Result<void>(AppHandle const&)> setup;
        // Cases with an abnormal end carry -1 and expect SIGABRT instead of an exit code.
        int exit_code; // -1: abnormal end
        std::string error_output;
    };
    std::vector<Case> const cases {
        { "exit from the setup hook", [](AppHandle const& app) -> Result<void> { app.exit(7); return {}; }, 7, "" },
        { "exit from a worker thread",
            [](AppHandle const& app) -> Result<void> {
                // A detached worker requests the exit, so the loop must end with 5 even though the
                // call comes from another thread.
                std::thread([app] { app.exit(5); }).detach();
                return {};
            },
            5, "" },
        { "SIGTERM", [](AppHandle const&) -> Result<void> { std::raise(SIGTERM); return {}; }, 0, "" },
        { "SIGINT", [](AppHandle const&) -> Result<void> { std::raise(SIGINT); return {}; }, 0, "" },
        { "failing setup hook", [](AppHandle const&) -> Result<void> { return std::unexpected(std::string("boom")); }, -1,
            "Failed to setup app: error encountered during setup hook: boom\n" },
    };
    for (auto const& c : cases) {
        auto outcome = run_in_child([&] {
            Builder builder;
            // Each case's own setup runs after arm_loop_time_limit, and whatever that setup
            // returns is passed on to the builder.
            builder.setup([&](AppHandle const& app) {
                arm_loop_time_limit(app);
                return c.setup(app);
            });
            auto app = builder.build(test::windowless_test_context());
            if (!app)
                fatal("build failed: " + app.error());
            app->run();
        });
        // A failing setup hook aborts the child, and the checked message on error output carries
        // the hook's "boom".
        if (c.exit_code >= 0) {
            EXPECT_TRUE(outcome.exited_with(c.exit_code)) << c.name << ": expected exit code " << c.exit_code << ", got " << outcome.describe();
        } else {
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGABRT) << c.name << ": expected an abort, got " << outcome.describe();
        }
        if (!c.error_output.empty()) {
            // A substring match, so other text on error output does not fail the case; the raised
            // SIGTERM and SIGINT cases must still exit with 0.
            EXPECT_NE(outcome.error_output.find(c.error_output), std::string::npos) << c.name << ": " << outcome.describe();
        }
    }
}

} // namespace
} // namespace tavrel::shell
