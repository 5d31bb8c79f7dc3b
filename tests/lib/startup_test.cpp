// The real program, started as a user would: under the test's X display, with a private home.

#include "full_disk.h"
#include "process.h"
#include "silent_secret_store.h"
#include "window_close.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using tavrel::test::ChildProcess;
using tavrel::test::command_output;
using tavrel::test::desktop_environment;
using tavrel::test::eventually;
using tavrel::test::TemporaryFolder;

std::filesystem::path const agent = TAVREL_AGENT_PATH;
std::filesystem::path const artifacts = TAVREL_TEST_ARTIFACTS;

// A private home: data, configuration, cache and runtime folders of its own, so that the agent's
// files and its single-instance socket meet no other test's.
struct Home {
    TemporaryFolder folder;
    Home()
    {
        std::filesystem::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
    }
    std::filesystem::path data_home() const { return folder.path() / "data"; }
    std::filesystem::path runtime_dir() const { return folder.path() / "runtime"; }
    std::filesystem::path data_dir() const { return data_home() / "biz.quillfen.tavrel"; }
    std::filesystem::path log_file() const { return data_dir() / "logs" / "Tavrel Printer Client.log"; }
    std::filesystem::path autostart_entry() const { return folder.path() / ".config" / "autostart" / "biz.quillfen.tavrel.desktop"; }
    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const
    {
        extra.insert({
            { "HOME", folder.path().string() },
            { "XDG_DATA_HOME", data_home().string() },
            { "XDG_CONFIG_HOME", (folder.path() / "config").string() },
            { "XDG_CACHE_HOME", (folder.path() / "cache").string() },
            { "XDG_RUNTIME_DIR", runtime_dir().string() },
        });
        return desktop_environment(std::move(extra));
    }
};

// The X window id of the window titled `title`, or empty. GTK also names its small client-leader
// window after the title; the shown window is the largest of them.
std::string find_window(std::string const& title)
{
    auto tree = command_output("xwininfo -root -tree 2>/dev/null");
    std::regex line("(0x[0-9a-f]+) \"" + title + R"(\":.*? (\d+)x(\d+)\+)");
    std::string best;
    long best_area = 0;
    for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
        long area = std::stol((*it)[2]) * std::stol((*it)[3]);
        if (area > best_area) {
            best_area = area;
            best = (*it)[1];
        }
    }
    return best;
}

int window_dimension(std::string const& window_id, std::string const& name)
{
    auto info = command_output("xwininfo -id " + window_id + " 2>/dev/null");
    std::smatch match;
    if (std::regex_search(info, match, std::regex(name + R"(: (\d+))")))
        return std::stoi(match[1]);
    return -1;
}

// Number of distinct colours in a screenshot of the window: a blank (unpainted) window has one.
int screenshot_colours(std::string const& window_id, std::filesystem::path const& file)
{
    if (window_id.empty())
        return 0;
    // import falls back to asking for a mouse click when the window is gone: bound it.
    command_output("timeout 10 import -window " + window_id + " '" + file.string() + "' 2>/dev/null");
    auto colours = command_output("identify -format %k '" + file.string() + "' 2>/dev/null");
    return colours.empty() ? 0 : std::stoi(colours);
}

bool is_viewable(std::string const& window_id)
{
    return !window_id.empty() && command_output("xwininfo -id " + window_id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos;
}

// How long the agent may take to reach a state the tests wait for (its window shown, the store
// asked, its end) on a loaded machine: a sanitizer build beside a parallel test run takes tens of
// seconds to start.
constexpr auto agent_limit = 60s;

// Waits for the agent's main window to be mapped at its size and returns its id.
std::string wait_for_main_window(ChildProcess& child)
{
    std::string window;
    bool shown = eventually([&] {
        window = find_window("Tavrel Printer Client");
        return is_viewable(window) && window_dimension(window, "Width") == 800 && window_dimension(window, "Height") == 780;
    }, agent_limit);
    EXPECT_TRUE(shown) << "no 800 x 780 window titled \"Tavrel Printer Client\"; stderr:\n" << child.standard_error();
    return window;
}

void expect_ends_with_code_zero(ChildProcess& child, char const* what)
{
    auto status = child.wait_for(agent_limit);
    ASSERT_TRUE(status.has_value()) << what << " still runs";
    EXPECT_TRUE(status->exited && status->code == 0)
        << what << ": " << (status->exited ? "exit code " : "signal ") << status->code << "; stderr:\n" << child.standard_error();
}

TEST(Startup, OpensTheMainWindowOnTheEmbeddedPageAndEndsWithCodeZero)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X display (xvfb-run)";
    Home home;
    auto child = ChildProcess::start(agent, {}, home.environment(), home.folder.path());

    std::string window;
    // The client-leader window comes first; wait for the window itself to be mapped at its size.
    ASSERT_TRUE(eventually([&] {
        window = find_window("Tavrel Printer Client");
        return !window.empty() && window_dimension(window, "Width") == 800 && window_dimension(window, "Height") == 780;
    }))
        << "no 800 x 780 window titled \"Tavrel Printer Client\" (last seen: " << window << " "
        << window_dimension(window, "Width") << " x " << window_dimension(window, "Height") << "); stderr:\n"
        << child.standard_error();

    // The page paints text and a card on its background: many colours, not a blank window. A
    // web process on a machine busy with other tests can take long for its first paint.
    std::filesystem::create_directories(artifacts);
    auto screenshot = artifacts / "main-window.png";
    EXPECT_TRUE(eventually([&] { return screenshot_colours(find_window("Tavrel Printer Client"), screenshot) > 16; }, 60s))
        << "the window stayed blank; see " << screenshot;

    EXPECT_TRUE(std::filesystem::exists(home.log_file())) << home.log_file();

    // The orderly end of the session (SIGTERM) takes the exit path.
    child.signal(SIGTERM);
    expect_ends_with_code_zero(child, "the agent after SIGTERM");
}

// A stored session makes the start-up ask the secret store for the file key; here the store takes
// the call and never answers, as a keyring does whose unlock prompt nobody answers. SIGTERM still
// ends the agent at once (waiting for the store would take D-Bus's 25-second time-out per call).
TEST(Startup, SigtermEndsTheAgentWhileTheSecretStoreNeverAnswers)
{
    auto bus = tavrel::test::PrivateBus::start();
    ASSERT_FALSE(bus.empty()) << "the private bus did not start";
    tavrel::test::SilentSecretStore store(bus);
    ASSERT_EQ(store.fault(), "") << "the silent store could not take the name";
    Home home;
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "auth-session") << "c2VhbGVkIHNlc3Npb24";

    auto child = ChildProcess::start(agent, {}, home.environment({ { "DBUS_SESSION_BUS_ADDRESS", bus } }), home.folder.path());
    EXPECT_TRUE(eventually([&] { return store.calls() > 0; }, agent_limit)) << "the agent never asked the secret store; stderr:\n" << child.standard_error();

    auto signalled = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    auto status = child.wait_for(agent_limit);
    auto took = std::chrono::steady_clock::now() - signalled;
    tavrel::test::PrivateBus::stop();
    ASSERT_TRUE(status.has_value()) << "the agent still runs 60 s after SIGTERM";
    EXPECT_TRUE(status->exited && status->code == 0) << (status->exited ? "exit code " : "signal ") << status->code << "; stderr:\n" << child.standard_error();
    // Well below the 25 s that one call would wait, even on a loaded machine.
    EXPECT_LT(took, 15s) << "the agent ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after SIGTERM";
}

TEST(Startup, CloseHidesTheWindowAndEveryLaterStartBringsItForwardAndEnds)
{
    Home home;
    auto environment = home.environment();
    // Registers the link handler as the installer does, in the private home.
    auto registered = ChildProcess::start("/bin/bash", { TAVREL_REGISTER_URL_SCHEME, agent.string() }, environment, home.folder.path());
    expect_ends_with_code_zero(registered, "register-url-scheme");

    auto first = ChildProcess::start(agent, {}, environment, home.folder.path());
    auto window = wait_for_main_window(first);
    ASSERT_FALSE(window.empty());

    struct Later {
        char const* what;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    Later const later_starts[] = {
        { "a second start with the sign-in link", agent, { "tavrelptc://auth/callback" } },
        { "a second start without arguments", agent, {} },
        { "opening the sign-in link through the desktop", "/usr/bin/gio", { "open", "tavrelptc://auth/callback" } },
    };
    for (auto const& start : later_starts) {
        ASSERT_TRUE(tavrel::test::request_close(window)) << "no close request could be sent to " << window;
        EXPECT_TRUE(eventually([&] { return !is_viewable(window); })) << "the close request did not hide the window";
        EXPECT_TRUE(first.running()) << "the close request ended the agent; stderr:\n" << first.standard_error();

        auto second = ChildProcess::start(start.program, start.arguments, environment, home.folder.path());
        expect_ends_with_code_zero(second, start.what);
        EXPECT_TRUE(eventually([&] { return is_viewable(window); })) << start.what << " did not bring the window forward";
    }
    EXPECT_TRUE(first.running());
    EXPECT_EQ(find_window("Tavrel Printer Client"), window) << "a later start opened a window of its own";

    first.signal(SIGTERM);
    expect_ends_with_code_zero(first, "the agent after SIGTERM");
}

TEST(Startup, TheFirstStartSwitchesStartAtLoginOnAndLaterStartsLeaveTheChoice)
{
    Home home;
    {
        auto child = ChildProcess::start(agent, {}, home.environment(), home.folder.path());
        wait_for_main_window(child);
        EXPECT_TRUE(std::filesystem::exists(home.data_dir() / ".auto-start-initialized"));
        EXPECT_EQ(tavrel::test::read_file(home.autostart_entry()),
            "[Desktop Entry]\nType=Application\nName=Tavrel Printer Client\nExec=" + std::filesystem::canonical(agent).string()
                + "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
        EXPECT_NE(tavrel::test::read_file(home.log_file()).find("[INFO][tavrel_printer_client_lib::autostart] [auto-start] First launch — enabling auto-start by default"),
            std::string::npos);
        child.signal(SIGTERM);
        expect_ends_with_code_zero(child, "the first start");
    }

    // The user switches start at login off; the next start respects that.
    std::filesystem::remove(home.autostart_entry());
    auto child = ChildProcess::start(agent, {}, home.environment(), home.folder.path());
    wait_for_main_window(child);
    EXPECT_FALSE(std::filesystem::exists(home.autostart_entry()));
    child.signal(SIGTERM);
    expect_ends_with_code_zero(child, "the second start");
}

TEST(Startup, AFullRuntimeFolderStartsWithoutATrayIconFile)
{
    // The tray icon's image goes to the notification area as a file in the runtime folder; a
    // full disk there must not keep the agent from starting.
    Home home;
    tavrel::test::FullDisk full_disk(home.runtime_dir());
    if (full_disk.skip_reason())
        GTEST_SKIP() << *full_disk.skip_reason();
    ::chmod(home.runtime_dir().c_str(), 0700);

    auto child = ChildProcess::start(agent, {}, home.environment(), home.folder.path());
    wait_for_main_window(child);
    EXPECT_TRUE(child.running()) << child.standard_error();
    EXPECT_TRUE(eventually([&] { return tavrel::test::read_file(home.log_file()).find("[tray] Failed to set the tray icon's image: ") != std::string::npos; }))
        << tavrel::test::read_file(home.log_file());
    EXPECT_FALSE(std::filesystem::exists(home.runtime_dir() / "biz.quillfen.tavrel" / "tray-main.png"));
    child.signal(SIGTERM);
    expect_ends_with_code_zero(child, "the agent with a full runtime folder");
}

TEST(Startup, AnApiUrlThatIsNotAUrlEndsTheSetup)
{
    Home home;
    auto child = ChildProcess::start(agent, {}, home.environment({ { "API_URL", "not a url" } }), home.folder.path());
    auto status = child.wait_for(agent_limit);
    ASSERT_TRUE(status.has_value()) << "the agent kept running";
    EXPECT_FALSE(status->exited && status->code == 0);
    // The program's message is a line of its own; GTK may warn before it (on a desktop without
    // an accessibility bus, say).
    auto error = "\n" + child.standard_error();
    EXPECT_NE(error.find("\nFailed to setup app: error encountered during setup hook: Invalid API_URL: "), std::string::npos) << error;
    EXPECT_EQ(tavrel::test::read_file(home.log_file()).find("Invalid API_URL"), std::string::npos) << "the failure is not logged";
}

TEST(Startup, ALogFolderThatCannotBeCreatedEndsTheStart)
{
    Home home;
    // The data folder is a regular file, so the log folder below it cannot be made.
    std::filesystem::create_directories(home.folder.path());
    std::ofstream(home.data_home()) << "not a folder";

    auto child = ChildProcess::start(agent, {}, home.environment(), home.folder.path());
    auto status = child.wait_for(agent_limit);
    ASSERT_TRUE(status.has_value()) << "the agent kept running";
    EXPECT_FALSE(status->exited && status->code == 0);
    auto error = child.standard_error();
    EXPECT_TRUE(error.starts_with("error while running Tavrel Printer Client: ")) << error;
    EXPECT_TRUE(find_window("Tavrel Printer Client").empty());
    EXPECT_EQ(child.standard_output(), "");
}

} // namespace
