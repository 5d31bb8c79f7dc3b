#include <tavrel/lib/app_context.h>

#include "app_child.h"
#include "page_services.h"
#include "process.h"
#include "stand_in_browser.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/service_base/random.h>
#include <tavrel/commands/commands.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/lib/setup.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/oneshot.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/plugins.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// The agent's window with its real embedded page (the context the program builds, the command
// surface, a print service, the opener with a stand-in browser): whatever the page or the user
// does to the window, the view keeps the page and its bridge, so that a print still renders. The
// application runs in a child (see app_child.h); a scenario thread drives it through the main
// thread and reports one line a step.

namespace tavrel::lib {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildOutcome;
using test::write_report;

// The page's own script runs these; each asks the view to leave the page in another way. (A file
// address set by a script never reaches the view's policy: WebKit refuses local files to other
// origins itself. A file reaches the view as a drop, below.)
struct Navigation {
    char const* what;
    char const* script;
    char const* target; // the address the view is asked for
};
Navigation const navigations[] = {
    { "a script sets a web address", "location.href = 'https://example.invalid/'", "https://example.invalid/" },
    { "another host of the page's scheme", "location.assign('tavrel://elsewhere/index.html')", "tavrel://elsewhere/index.html" },
    { "a link is clicked",
        "const a = document.createElement('a'); a.href = 'https://example.invalid/link'; document.body.appendChild(a); a.click();",
        "https://example.invalid/link" },
    { "a link asks for a new window",
        "const b = document.createElement('a'); b.href = 'https://example.invalid/popup'; b.target = '_blank'; document.body.appendChild(b); b.click();",
        "https://example.invalid/popup" },
};

// What the child saw; each field is touched on the main thread only, apart from the flags.
struct Scene {
    std::optional<shell::AppHandle> app;
    std::shared_ptr<jobs::PrintService> print;
    std::vector<std::string> decided;   // addresses that reached the view's navigation policy
    std::vector<std::string> dropped;   // paths of FilesDropped events
    GdkDragContext* drag { nullptr }; // the drag the source window started
    std::filesystem::path dropped_file;
    std::filesystem::path home; // the stand-in browser's
};
// Never destroyed: the child ends with exit(), and the application it holds must not end with
// the static objects.
Scene& g_scene = *new Scene;

// Runs `work` on the main thread and waits for its value.
template<typename F>
auto on_main(F work) -> decltype(work())
{
    using Value = decltype(work());
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    g_scene.app->run_on_main_thread([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<Value>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    return future.get();
}

GtkWindow* main_window()
{
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        char const* title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (title && std::string_view(title) == product_name)
            found = GTK_WINDOW(item->data);
    }
    g_list_free(toplevels);
    return found;
}

WebKitWebView* web_view()
{
    GtkWindow* window = main_window();
    GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Runs a script in the page and gives its value as JSON text ("<failed: …>" when it threw).
std::string evaluate(std::string script)
{
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    g_scene.app->run_on_main_thread([promise, script = std::move(script)] {
        webkit_web_view_evaluate_javascript(
            web_view(), script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*promise)->set_value(std::string("<failed: ") + (error ? error->message : "?") + ">");
                    if (error)
                        g_error_free(error);
                    return;
                }
                char* text = jsc_value_to_json(value, 0);
                (*promise)->set_value(text ? text : "undefined");
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<std::promise<std::string>>(promise));
    });
    return future.get();
}

// Every navigation the view is asked for, as its policy sees it; hooked before any handler runs.
gboolean note_decision(GSignalInvocationHint*, guint count, GValue const* values, gpointer)
{
    if (count < 3)
        return TRUE;
    auto type = WebKitPolicyDecisionType(g_value_get_enum(&values[2]));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(decision)));
    g_scene.decided.emplace_back(uri ? uri : "");
    return TRUE;
}

bool decided(std::string const& target)
{
    return on_main([&] { return std::ranges::find(g_scene.decided, target) != g_scene.decided.end(); });
}

// One render request through the page, as the print service makes it, answered by the page's
// renderer through submit_render_result.
runtime::Task<std::string> render_ticket()
{
    auto const job_id = service_base::new_uuid_v4();
    auto [sender, receiver] = runtime::make_oneshot<jobs::RenderResult>();
    g_scene.print->pending_renders.with([&](auto& pending) { pending.insert_or_assign(job_id, std::move(sender)); });
    json request = {
        { "jobId", job_id },
        { "event", "ticket" },
        { "data",
            { { "organizationId", "org" }, { "orderId", "o-1" }, { "targetPrinters", json::array() }, { "station", "kitchen" },
                { "orderInfo", { { "orderNumber", "A-7" }, { "orderType", "dine_in" }, { "createdAt", "2026-01-02T03:04:05Z" } } },
                { "items", { { { "name", "Iced Latte" }, { "quantity", 2 } } } } } },
    };
    if (auto emitted = session::emit_event(*g_scene.app, "printRender", request); !emitted)
        co_return "not emitted: " + emitted.error();
    auto answer = co_await runtime::timeout(g_scene.print->settings().render_wait, receiver.receive());
    if (!answer || !*answer)
        co_return "no answer from the page";
    if (auto const* failed = std::get_if<jobs::RenderFailed>(&**answer))
        co_return "failed: " + failed->error;
    auto const& raster = std::get<jobs::RenderRaster>(**answer);
    co_return "raster " + std::to_string(raster.width) + " wide" + (raster.height > 0 ? ", with rows" : ", empty");
}

void give_dragged_file(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer)
{
    gchar* uri = g_filename_to_uri(g_scene.dropped_file.c_str(), nullptr, nullptr);
    gchar* uris[] = { uri, nullptr };
    gtk_selection_data_set_uris(selection, uris);
    g_free(uri);
}

void note_drag_begin(GtkWidget*, GdkDragContext* context, gpointer)
{
    g_scene.drag = GDK_DRAG_CONTEXT(g_object_ref(context));
}

// Whether the drop target under the pointer has accepted the drag, as the source sees it.
bool drag_accepted()
{
    return on_main([] { return g_scene.drag && gdk_drag_context_get_selected_action(g_scene.drag) != 0; });
}

// A file dragged from another window of the desktop onto the agent's page, with real pointer
// events (xdotool, through the XTEST extension) and the desktop's drag protocol.
void drop_a_file_on_the_page()
{
    on_main([] {
        GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(source), "Drag source");
        gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
        gtk_window_move(GTK_WINDOW(source), 0, 0);
        GtkWidget* handle = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(source), handle);
        static GtkTargetEntry const file_lists[] = { { const_cast<gchar*>("text/uri-list"), 0, 0 } };
        gtk_drag_source_set(handle, GDK_BUTTON1_MASK, file_lists, 1, GDK_ACTION_COPY);
        g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_dragged_file), nullptr);
        g_signal_connect(handle, "drag-begin", G_CALLBACK(note_drag_begin), nullptr);
        gtk_widget_show_all(source);
        gtk_window_move(main_window(), 200, 0);
    });
    // Both windows where the pointer will go: the source at the top left, the agent beside it.
    bool placed = test::eventually([] {
        return on_main([] {
            GtkWindow* window = main_window();
            GdkWindow* surface = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
            int x = 0, y = 0;
            if (surface)
                gdk_window_get_origin(surface, &x, &y);
            return surface && x == 200 && gdk_window_is_viewable(surface);
        });
    });
    write_report(std::string("windows placed: ") + (placed ? "yes" : "no") + "\n");
    // The button goes up only once the agent's window has accepted the drag, as a user's hand
    // would dwell there: a release before that answer cancels the drag.
    test::command_output("xdotool mousemove 60 60 mousedown 1 mousemove 80 80 mousemove 300 200 mousemove 600 300 2>&1");
    bool over = test::eventually([] {
        if (drag_accepted())
            return true;
        test::command_output("xdotool mousemove_relative 1 1 2>&1");
        return false;
    }, 10s);
    test::command_output("xdotool mousemove 610 310 mouseup 1 2>&1");
    write_report(std::string("drag accepted: ") + (over ? "yes" : "no") + "\n");
    bool taken = test::eventually([] { return on_main([] { return !g_scene.dropped.empty(); }); }, 10s);
    write_report("taken by the window: " + (taken ? on_main([] { return g_scene.dropped.front(); }) : std::string("nothing")) + "\n");
}

using Scenario = void (*)(shell::AppHandle);
ChildOutcome run_window_scenario(std::filesystem::path const& folder, Scenario scenario);

void drive(shell::AppHandle app)
{
    // Marks the document: a page that was replaced or reloaded loses the mark.
    write_report("marked: " + evaluate(R"JS(
        window.__windowTestMark = 'the first document';
        window.__windowTestDragEvents = [];
        for (const type of ['dragenter', 'dragover', 'drop'])
          document.addEventListener(type, () => window.__windowTestDragEvents.push(type), true);
        true)JS") + "\n");

    for (auto const& navigation : navigations) {
        evaluate(std::string(navigation.script) + "; true");
        bool reached = test::eventually([&] { return decided(navigation.target); }, 5s);
        write_report(std::string(navigation.what) + ": " + (reached ? "decided" : "never asked") + "\n");
    }

    drop_a_file_on_the_page();

    write_report("render: " + app.runtime().block_on(render_ticket()) + "\n");
    write_report("address: " + on_main([] {
        char const* uri = webkit_web_view_get_uri(web_view());
        return std::string(uri ? uri : "none");
    }) + "\n");
    write_report("document: " + evaluate("window.__windowTestMark") + "\n");
    write_report("drag events in the page: " + evaluate("[...new Set(window.__windowTestDragEvents)]") + "\n");
    // The browser runs on its own; only the address asked for a new window was handed to it.
    test::eventually([] { return !test::stand_in_browser_visits(g_scene.home).empty(); }, 10s);
    write_report("opened outside:");
    for (auto const& address : test::stand_in_browser_visits(g_scene.home))
        write_report(" " + address);
    write_report("\n");
    app.exit(0);
}

TEST(AgentWindow, KeepsItsPageThroughNavigationsAndDroppedFiles)
{
    test::TemporaryFolder folder;
    g_scene.home = folder.path();
    g_scene.dropped_file = folder.path() / "order.txt";
    std::ofstream(g_scene.dropped_file) << "a file dropped on the agent\n";
    auto outcome = run_window_scenario(folder.path(), drive);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    std::string expected = "marked: true\n";
    for (auto const& navigation : navigations)
        expected += std::string(navigation.what) + ": decided\n";
    expected += "windows placed: yes\n"
                "drag accepted: yes\n"
                "taken by the window: "
        + g_scene.dropped_file.string()
        + "\n"
          "render: raster 576 wide, with rows\n"
          "address: tavrel://localhost/index.html\n"
          "document: \"the first document\"\n"
          "drag events in the page: []\n"
          "opened outside: https://example.invalid/popup\n";
    EXPECT_EQ(outcome.report, expected) << outcome.describe();
}

// Closes the window as the desktop's close button does, renders while it is hidden, and brings
// it back as the tray's Show Window does. The page keeps a log of what it is told: its visibility
// changes, and a frame it asked for while hidden. WebKit draws a page's frames only while its
// view is shown, so that frame comes only once the window is shown again; a page that still drew
// while hidden would have it long before the render's answer.
void drive_hidden(shell::AppHandle app)
{
    write_report("at start: " + evaluate(R"JS(
        window.__windowTestLog = [];
        document.addEventListener('visibilitychange', () => window.__windowTestLog.push(document.visibilityState));
        document.visibilityState)JS") + "\n");

    on_main([] { gtk_window_close(main_window()); });
    bool const hidden = test::eventually([] { return evaluate("document.visibilityState") == "\"hidden\""; });
    write_report(std::string("closed: ") + (on_main([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())); }) ? "shown" : "hidden")
        + ", the page " + (hidden ? "hidden" : "still visible") + "\n");
    evaluate("requestAnimationFrame(() => window.__windowTestLog.push('frame')); true");
    write_report("render while hidden: " + app.runtime().block_on(render_ticket()) + "\n");
    write_report("log while hidden: " + evaluate("window.__windowTestLog") + "\n");

    // Shown again, the page hears of it and draws the frame, in either order.
    on_main([app] { session::show_main_window(app); });
    test::eventually([] { return evaluate("['frame', 'visible'].every((entry) => window.__windowTestLog.includes(entry))") == "true"; });
    write_report("log once shown: " + evaluate("[...window.__windowTestLog].sort()") + "\n");
    write_report("render once shown: " + app.runtime().block_on(render_ticket()) + "\n");
    app.exit(0);
}

TEST(AgentWindow, AClosedWindowsPageIsHiddenDrawsNoFrameAndStillRenders)
{
    test::TemporaryFolder folder;
    g_scene.home = folder.path();
    auto outcome = run_window_scenario(folder.path(), drive_hidden);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "at start: \"visible\"\n"
        "closed: hidden, the page hidden\n"
        "render while hidden: raster 576 wide, with rows\n"
        "log while hidden: [\"hidden\"]\n"
        "log once shown: [\"frame\",\"hidden\",\"visible\"]\n"
        "render once shown: raster 576 wide, with rows\n")
        << outcome.describe();
}

// Runs the agent's window in a child, with its folders in `folder`, until `scenario` ends it.
ChildOutcome run_window_scenario(std::filesystem::path const& folder, Scenario scenario)
{
    return test::run_in_child([&] {
        static std::atomic<bool> started { false };
        static Scenario chosen = nullptr;
        chosen = scenario;
        test::install_stand_in_browser(folder);
        // WebKit's processes need the system's GSettings schemas; the stand-in stays the default
        // through the user's mimeapps.list, which comes before every system one.
        ::unsetenv("XDG_DATA_DIRS");
        shell::Builder builder;
        builder.plugin(std::make_unique<shell::OpenerPlugin>());
        builder.invoke_handler([](shell::InvokeCall& call) {
            // The page asks for the session once its renderer listens for render requests.
            if (call.command == "get_session" && !started.exchange(true))
                std::thread(chosen, call.handle()).detach();
            return commands::invoke_handler(call);
        });
        builder.on_window_event([](shell::Window const& window, shell::WindowEvent const& event) {
            if (auto const* dropped = std::get_if<shell::FilesDropped>(&event)) {
                for (auto const& path : dropped->paths)
                    g_scene.dropped.push_back(path.string());
            }
            on_window_event(window, event);
        });
        builder.setup([&](shell::AppHandle const& app) -> Result<void> {
            test::arm_loop_time_limit(app);
            g_scene.app = app;
            // Well inside the child's time limit, so that a page that never answers fails the
            // test with what it saw.
            jobs::PrintServiceSettings settings;
            settings.render_wait = 15s;
            auto print = test::manage_page_services(app, folder / "data", std::move(settings));
            if (!print)
                return forward_error(print);
            g_scene.print = *print;
            g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, note_decision, nullptr, nullptr);
            return {};
        });
        test::build_and_run(builder, build_app_context());
    }, (folder / "xdg-data").string());
}

} // namespace
} // namespace tavrel::lib
