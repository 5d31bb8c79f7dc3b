// The real program, started as a user would: under the test's X display, with a private home.

#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using tavrel::test::ChildProcess;
using tavrel::test::command_output;
using tavrel::test::desktop_environment;
using tavrel::test::eventually;
using tavrel::test::TemporaryFolder;

std::filesystem::path const agent = TAVREL_AGENT_PATH;
std::filesystem::path const artifacts = TAVREL_TEST_ARTIFACTS;

struct Home {
    TemporaryFolder folder;
    std::filesystem::path data_home() const { return folder.path() / "data"; }
    std::filesystem::path log_file() const { return data_home() / "biz.quillfen.tavrel" / "logs" / "Tavrel Printer Client.log"; }
    std::map<std::string, std::string> environment() const
    {
        return desktop_environment({
            { "HOME", folder.path().string() },
            { "XDG_DATA_HOME", data_home().string() },
            { "XDG_CONFIG_HOME", (folder.path() / "config").string() },
            { "XDG_CACHE_HOME", (folder.path() / "cache").string() },
        });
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

    // The page paints text and a card on its background: many colours, not a blank window.
    std::filesystem::create_directories(artifacts);
    auto screenshot = artifacts / "main-window.png";
    EXPECT_TRUE(eventually([&] { return screenshot_colours(find_window("Tavrel Printer Client"), screenshot) > 16; }))
        << "the window stayed blank; see " << screenshot;

    EXPECT_TRUE(std::filesystem::exists(home.log_file())) << home.log_file();

    // The orderly end of the session (SIGTERM) takes the exit path.
    child.signal(SIGTERM);
    auto status = child.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->code << "; stderr:\n" << child.standard_error();
    EXPECT_EQ(status->code, 0) << child.standard_error();
}

TEST(Startup, ALogFolderThatCannotBeCreatedEndsTheStart)
{
    Home home;
    // The data folder is a regular file, so the log folder below it cannot be made.
    std::filesystem::create_directories(home.folder.path());
    std::ofstream(home.data_home()) << "not a folder";

    auto child = ChildProcess::start(agent, {}, home.environment(), home.folder.path());
    auto status = child.wait_for(20s);
    ASSERT_TRUE(status.has_value()) << "the agent kept running";
    EXPECT_FALSE(status->exited && status->code == 0);
    auto error = child.standard_error();
    EXPECT_TRUE(error.starts_with("error while running Tavrel Printer Client: ")) << error;
    EXPECT_TRUE(find_window("Tavrel Printer Client").empty());
    EXPECT_EQ(child.standard_output(), "");
}

} // namespace
