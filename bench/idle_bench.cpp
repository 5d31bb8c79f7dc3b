// What an idle agent costs the machine it runs on all day: the CPU time of the real program and
// of its WebKit processes together (the whole process tree: the core, the web process, the
// network process), signed in to the loopback service (the local demo's) with the event stream
// open and nothing to print, as percent of one core over a stretch of time. Three figures, taken
// one after the other under the same display:
//   - shown: the agent's window on screen, its control panel live;
//   - hidden: the same agent once its window was closed as the window manager closes it
//     (WM_DELETE_WINDOW), which only hides it;
//   - bare window: a GtkWindow holding a WebKitWebView on a trivial page (this program, started
//     again with --bare-window), what any web view costs at rest.
// The aim is under 1 % of one core, shown or hidden. Each stretch starts once the window has
// been in its state for a while, so that what moves for a moment after a change (the connection
// dot, a closing window) has come to rest. A stretch lasts 60 s; TAVREL_BENCH_IDLE_SECONDS gives
// another length (scripts/test runs the benchmarks briefly). The wake-ups a second of the
// program's main thread come with each figure: a page that draws sends the program a message for
// each frame it composites, which the main thread takes and answers.
//
// The agent signs in and chooses its organization as in the end-to-end test, by keys pressed on
// its window. Without an X display and a session bus, the program runs itself again inside
// xvfb-run, dbus-run-session and the test session's secret store (scripts/in-test-session).

#include "desktop_session.h"
#include "signed_in_agent.h"

#include "agent_driver.h"
#include "window_close.h"

#include <tavrel/test_cups/private_cupsd.h>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char const* printer_name = "Receipt";
constexpr char const* bare_window_argument = "--bare-window";
constexpr auto state_limit = 30s;
// Longer than any motion of the page after a change (its animations end within six seconds).
constexpr auto settle_time = 8s;

std::chrono::seconds stretch()
{
    char const* text = std::getenv("TAVREL_BENCH_IDLE_SECONDS");
    int seconds = 60;
    if (text)
        std::from_chars(text, text + std::char_traits<char>::length(text), seconds);
    return std::chrono::seconds(std::max(seconds, 1));
}

// CPU time a process has used, its own and that of its ended children it has waited for, and
// its parent; from /proc/<pid>/stat.
struct ProcessTimes {
    pid_t parent { 0 };
    double seconds { 0 };
};

std::optional<ProcessTimes> process_times(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // The command name, in parentheses, may hold spaces and parentheses itself.
    auto const name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::vector<std::string_view> fields; // from the state (field 3) on
    std::string_view rest(line);
    rest.remove_prefix(name_end + 2);
    while (!rest.empty()) {
        auto const space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    if (fields.size() < 15)
        return std::nullopt;
    auto number = [&](std::size_t field) {
        long long value = 0;
        auto const text = fields[field - 3];
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    };
    static double const ticks_per_second = double(::sysconf(_SC_CLK_TCK));
    // utime, stime, cutime and cstime: fields 14 to 17.
    auto const ticks = number(14) + number(15) + number(16) + number(17);
    return ProcessTimes { .parent = pid_t(number(4)), .seconds = double(ticks) / ticks_per_second };
}

// The voluntary and involuntary context switches of a process's main thread (the thread group's
// leader, which /proc/<pid>/status describes): how often it woke up.
long long main_thread_switches(pid_t pid)
{
    long long switches = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
            switches += std::atoll(line.c_str() + line.find(':') + 1);
    }
    return switches;
}

// CPU seconds used so far by a process (the root) and by all its descendants.
struct TreeTimes {
    double root { 0 };
    double descendants { 0 };
    long long root_switches { 0 };
};

TreeTimes tree_times(pid_t root)
{
    std::map<pid_t, ProcessTimes> processes;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc {})
            continue;
        if (auto times = process_times(pid))
            processes.emplace(pid, *times);
    }
    TreeTimes tree { .root_switches = main_thread_switches(root) };
    for (auto const& [pid, times] : processes) {
        if (pid == root) {
            tree.root = times.seconds;
            continue;
        }
        for (pid_t ancestor = times.parent; ancestor > 1; ) {
            if (ancestor == root) {
                tree.descendants += times.seconds;
                break;
            }
            auto const found = processes.find(ancestor);
            ancestor = found == processes.end() ? 0 : found->second.parent;
        }
    }
    return tree;
}

bench::SignedInAgent* world = nullptr;

[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "bench_idle: %s\n", message.c_str());
    if (world)
        world->stop();
    std::fflush(stdout);
    std::_Exit(1);
}

// Brings the agent's window forward as a second start of the program does, and waits until it is
// shown.
bool show_agent_window()
{
    if (!test::shown_agent_window().empty())
        return true;
    world->start_again(TAVREL_AGENT_PATH).wait_for(state_limit);
    return test::eventually([] { return !test::shown_agent_window().empty(); }, state_limit);
}

// Closes the agent's window as the window manager does, and waits until it is no longer shown.
bool hide_agent_window()
{
    auto const window = test::shown_agent_window();
    if (window.empty())
        return true;
    return test::request_close(window) && test::eventually([] { return test::shown_agent_window().empty(); }, state_limit);
}

// Measures the process tree of `root` over one stretch and reports it in `state`.
void measure(benchmark::State& state, pid_t root, char const* what)
{
    std::this_thread::sleep_for(std::min<Clock::duration>(settle_time, stretch()));
    auto const before = tree_times(root);
    auto const started = Clock::now();
    std::this_thread::sleep_for(stretch());
    auto const after = tree_times(root);
    auto const seconds = std::chrono::duration<double>(Clock::now() - started).count();

    auto const core = 100 * (after.root - before.root) / seconds;
    auto const children = 100 * (after.descendants - before.descendants) / seconds;
    auto const wakeups = double(after.root_switches - before.root_switches) / seconds;
    state.counters["percent_of_core"] = core + children;
    state.counters["program_percent"] = core;
    state.counters["webkit_percent"] = children;
    state.counters["main_thread_wakeups_per_s"] = wakeups;
    std::printf("idle, %s: %.2f %% of one core over %.0f s (the program %.2f %%, its WebKit processes %.2f %%; "
                "its main thread woke %.1f times a second; aim: under 1 %%)\n",
        what, core + children, seconds, core, children, wakeups);
}

enum class WindowState { Shown, Hidden };

void agent_idle(benchmark::State& state, WindowState window)
{
    bool const shown = window == WindowState::Shown;
    for (auto _ : state) {
        if (!(shown ? show_agent_window() : hide_agent_window())) {
            state.SkipWithError(shown ? "the agent's window could not be shown" : "the agent's window could not be closed");
            return;
        }
        measure(state, world->agent->pid(), shown ? "agent, window shown" : "agent, window closed (hidden)");
    }
}
BENCHMARK_CAPTURE(agent_idle, window_shown, WindowState::Shown)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(agent_idle, window_hidden, WindowState::Hidden)->Iterations(1)->Unit(benchmark::kSecond);

void bare_web_view(benchmark::State& state)
{
    for (auto _ : state) {
        test::AgentHome home;
        auto self = std::filesystem::read_symlink("/proc/self/exe");
        auto window = test::ChildProcess::start(self, { bare_window_argument }, home.environment({}), home.path());
        if (!test::eventually([&] { return window.standard_output().find("loaded") != std::string::npos; }, state_limit)) {
            state.SkipWithError(("the bare window did not load its page: " + window.standard_error()).c_str());
            return;
        }
        measure(state, window.pid(), "a bare WebKitGTK window, shown");
        window.signal(SIGTERM);
        window.wait_for(state_limit);
    }
}
BENCHMARK(bare_web_view)->Iterations(1)->Unit(benchmark::kSecond);

// The bare window: a web view on a page with one line of text, the size of the agent's window.
// Says "loaded" on its standard output once the page has loaded, then runs until it is ended.
[[noreturn]] void run_bare_window()
{
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 780);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_FINISHED) {
            std::printf("loaded\n");
            std::fflush(stdout);
        }
    }), nullptr);
    webkit_web_view_load_html(view, "<!doctype html><p>An idle page.</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == bare_window_argument)
        run_bare_window();
    if (!bench::in_desktop_session())
        bench::run_again_in_session(argc, argv);

    bench::SignedInAgent w;
    // The scheduler comes first, before any thread of the benchmark library or the service.
    w.cupsd = test_cups::PrivateCupsd::start();
    world = &w;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        fail("unknown arguments");
    if (auto started = w.start(TAVREL_AGENT_PATH, printer_name, { .poll_interval = 1s }); !started)
        fail(started.error());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    w.agent->signal(SIGTERM);
    if (!w.agent->wait_for(20s))
        std::fprintf(stderr, "bench_idle: the agent did not end after SIGTERM\n");
    w.stop();
    world = nullptr;
    return 0;
}
