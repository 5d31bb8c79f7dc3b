/*
 * Exercises the start-at-login module against a private temporary home and data folder: the text
 * forms it produces (a quoted Exec value, XML escaping, the bytes of the Windows Run value), the
 * executable path it picks per platform, writing, querying and removing the Linux desktop entry
 * and the macOS launch agent, the Windows form failing off Windows, and the first-launch logic
 * with its sentinel file. Each fixture test routes the log into a file in its temporary folder, so
 * log_lines can compare exactly what the module logged. Every state comes from state(), which
 * points home and data into that folder.
 */
#include <tavrel/autostart/autostart.h>

#include "process.h"

#include <tavrel/log/log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel::autostart {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

constexpr std::string_view identifier = "biz.quillfen.tavrel";
// Expected log lines as log_lines returns them, with the time stamp already cut off.
constexpr std::string_view first_launch_line
    = "[INFO][tavrel_printer_client_lib::autostart] [auto-start] First launch — enabling auto-start by default";
constexpr std::string_view skip_line
    = "[INFO][tavrel_printer_client_lib::autostart] [auto-start] Skipping — dev mode (no app bundle)";

// The system's text for an errno value, as the module words it.
std::string os_error(int code)
{
    // Builds the same text the module reports for a failed system call: the generic message, then
    // " (os error N)". Tests compare errors against it instead of against a fixed string.
    return std::error_code(code, std::generic_category()).message() + " (os error " + std::to_string(code) + ")";
}

// Creates the parent folders first, so a file can be planted where a folder should be, such as
// home/.config. Binary mode writes the text byte for byte.
void write(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using ::tavrel::test::ScopedEnvironment;

// A private home and data folder per test, no APPIMAGE, and the log written to a file of its own.
class AutoStartTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so folder.path() is valid here. EXPECT_TRUE
    // lets the test go on if logging cannot start, but marks it as failed.
    AutoStartTest()
    {
        log::Settings settings;
        settings.directory = folder.path() / "logs";
        settings.file_name = "agent.log";
        settings.to_stdout = false;
        EXPECT_TRUE(log::init(settings));
    }
    // Closes logging so the next test's constructor starts again with its own folder.
    ~AutoStartTest() override { log::shutdown(); }

    AutoStartState state(Platform platform, fs::path executable) const
    {
        // The braces fill AutoStartState in its declaration order, so identifier, executable,
        // home, data and platform must stay in this order.
        return { std::string(identifier), std::move(executable), home, data, platform };
    }
    AutoStartState linux_state() const { return state(Platform::Linux, "/opt/tavrel/agent"); }

    fs::path desktop_entry() const { return home / ".config" / "autostart" / "biz.quillfen.tavrel.desktop"; }

    // The log's lines without their time stamps.
    std::vector<std::string> log_lines() const
    {
        // Drops the first 22 characters of each line, the width of the time stamp. A line of 22
        // characters or fewer is kept whole.
        std::istringstream text(test::read_file(folder.path() / "logs" / "agent.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            lines.push_back(line.size() > 22 ? line.substr(22) : line);
        return lines;
    }

    // Declared before home and data, so it already exists when their initialisers call
    // folder.path().
    test::TemporaryFolder folder;
    fs::path home = folder.path() / "home";
    fs::path data = folder.path() / "roaming" / "biz.quillfen.tavrel";
    ScopedEnvironment no_appimage { "APPIMAGE", std::nullopt };
};

TEST(AutoStartForms, ExecTextQuotesOnlyAPathWithABlank)
{
    // A path is quoted only when it holds a blank. Inside quotes, a double quote gets a backslash,
    // but a backslash is left alone. A double quote in a path without a blank is left unquoted.
    struct {
        std::string_view path;
        std::string_view exec;
    } const cases[] = {
        { "/opt/my app/agent", R"("/opt/my app/agent")" },
        { "/usr/bin/tavrel-printer-client", "/usr/bin/tavrel-printer-client" },
        { R"(/opt/odd"name/agent)", R"(/opt/odd"name/agent)" },
        { R"(/opt/my "best" app/agent)", R"("/opt/my \"best\" app/agent")" },
        // Only the blank and the double quote are treated.
        { "/opt/tab\there/agent", "/opt/tab\there/agent" },
        { R"(/opt/my app/back\slash)", R"("/opt/my app/back\slash")" },
    };
    for (auto const& row : cases)
        EXPECT_EQ(linux_exec_text(row.path), row.exec) << "path: " << row.path;
}

TEST(AutoStartForms, XmlEscapeReplacesTheThreeMarkupCharacters)
{
    // The second row shows that an ampersand is escaped even when it already begins an entity.
    // Double quotes and apostrophes pass through unchanged.
    struct {
        std::string_view text;
        std::string_view escaped;
    } const cases[] = {
        { R"(R&D <beta> "q" 'a')", R"(R&amp;D &lt;beta&gt; "q" 'a')" },
        { "&lt;", "&amp;lt;" },
        { "", "" },
    };
    for (auto const& row : cases)
        EXPECT_EQ(xml_escape(row.text), row.escaped) << "text: " << row.text;
}

TEST(AutoStartForms, RunValueDataIsTheQuotedPathInUtf16leWithItsNul)
{
    // Each UTF-16 unit is stored little-endian and followed by a two-byte NUL. For example, "C:\a"
    // quoted is 6 units, so 2 × 7 = 14 bytes. U+1F600 becomes D83D DE00, stored as 3D D8 00 DE.
    // The s suffix keeps the embedded NULs in the strings.
    struct {
        std::string_view path;
        std::size_t units; // UTF-16 units of the quoted path, without the NUL
        std::string bytes;
    } const cases[] = {
        { "C:\\a", 6, "\"\0C\0:\0\\\0a\0\"\0\0\0"s },
        // Nothing inside is escaped, not even a double quote.
        { "a\"b", 5, "\"\0a\0\"\0b\0\"\0\0\0"s },
        // U+00E9 is one unit, U+1F600 a surrogate pair.
        { "\xc3\xa9\xf0\x9f\x98\x80", 5, "\"\0\xe9\0\x3d\xd8\x00\xde\"\0\0\0"s },
        { "", 2, "\"\0\"\0\0\0"s },
    };
    for (auto const& row : cases) {
        auto data = windows_run_value_data(row.path);
        EXPECT_EQ(data, row.bytes) << "path: " << row.path;
        EXPECT_EQ(data.size(), 2 * (row.units + 1)) << "path: " << row.path;
    }
}

TEST_F(AutoStartTest, ExecutablePathByPlatform)
{
    struct {
        char const* name;
        Platform platform;
        fs::path executable;
        std::optional<std::string> appimage;
        // nullopt means there is no path to register, which is not the same as an empty path. An
        // empty APPIMAGE is used as it is. An APPIMAGE that is not UTF-8 falls back to the
        // executable. An executable that is not UTF-8 gets U+FFFD (EF BF BD) in place of the bad
        // byte. On macOS the path is cut at the first .app folder, and a bundle at the root gives
        // an empty path.
        std::optional<std::string> expected;
    } const cases[] = {
        { "linux, no AppImage", Platform::Linux, "/opt/tavrel/agent", std::nullopt, "/opt/tavrel/agent" },
        { "linux, AppImage", Platform::Linux, "/tmp/.mount_x/agent", "/home/u/Tavrel.AppImage", "/home/u/Tavrel.AppImage" },
        { "linux, empty AppImage", Platform::Linux, "/tmp/.mount_x/agent", "", "" },
        { "linux, AppImage not UTF-8", Platform::Linux, "/opt/tavrel/agent", "/home/u/\xff.AppImage", "/opt/tavrel/agent" },
        { "linux, path not UTF-8", Platform::Linux, "/opt/t\xffx/agent", std::nullopt, "/opt/t\xef\xbf\xbdx/agent" },
        { "windows ignores AppImage", Platform::Windows, "C:\\Tavrel\\agent.exe", "/home/u/Tavrel.AppImage",
            "C:\\Tavrel\\agent.exe" },
        { "macos bundle", Platform::MacOS, "/Applications/Example.app/Contents/MacOS/agent", std::nullopt,
            "/Applications/Example.app" },
        { "macos, first bundle wins", Platform::MacOS, "/a/X.app/Contents/MacOS/Y.app/Contents/MacOS/agent", std::nullopt,
            "/a/X.app" },
        { "macos, bundle at the root", Platform::MacOS, "/Contents/MacOS/agent", std::nullopt, "" },
        { "macos, no bundle", Platform::MacOS, "/usr/local/bin/agent", "/home/u/Tavrel.AppImage", std::nullopt },
    };
    for (auto const& row : cases) {
        // Set per row, over the fixture's cleared APPIMAGE.
        ScopedEnvironment appimage("APPIMAGE", row.appimage);
        EXPECT_EQ(auto_start_executable_path(state(row.platform, row.executable)), row.expected) << "case: " << row.name;
    }
}

TEST_F(AutoStartTest, LinuxEntryIsWrittenQueriedAndRemoved)
{
    // Registers an older path first, so the next switch-on must replace the whole entry instead of
    // keeping it.
    auto const moved = state(Platform::Linux, "/opt/old place/agent");
    ASSERT_TRUE(apply_auto_start(moved, true));

    // Switching on again after the program moved replaces the whole entry with the new path.
    auto const current = state(Platform::Linux, "/opt/my app/agent");
    ASSERT_TRUE(apply_auto_start(current, true));
    EXPECT_EQ(test::read_file(desktop_entry()),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tavrel Printer Client\n"
        "Exec=\"/opt/my app/agent\"\n"
        "X-GNOME-Autostart-enabled=true\n"
        "NoDisplay=true\n");
    EXPECT_TRUE(is_auto_start_enabled(current));

    EXPECT_TRUE(apply_auto_start(current, false));
    EXPECT_FALSE(fs::exists(desktop_entry()));
    EXPECT_FALSE(is_auto_start_enabled(current));
    // An entry that is already gone counts as success, not as an error.
    auto again = apply_auto_start(current, false);
    EXPECT_TRUE(again) << "switching off twice: " << again.error();
}

TEST_F(AutoStartTest, LinuxEntryNamesTheAppImage)
{
    ScopedEnvironment appimage("APPIMAGE", "/home/u/Tavrel Printer Client.AppImage");
    ASSERT_TRUE(apply_auto_start(linux_state(), true));
    EXPECT_THAT(test::read_file(desktop_entry()), ::testing::HasSubstr("\nExec=\"/home/u/Tavrel Printer Client.AppImage\"\n"));
}

TEST_F(AutoStartTest, LinuxFailuresCarryTheSystemsText)
{
    // A regular file where the configuration folder belongs stops both directions.
    write(home / ".config", "not a folder");
    auto on = apply_auto_start(linux_state(), true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), os_error(ENOTDIR));
    auto off = apply_auto_start(linux_state(), false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), os_error(ENOTDIR));
    EXPECT_FALSE(is_auto_start_enabled(linux_state()));

    // A folder in the entry's place cannot be written over.
    fs::remove(home / ".config");
    // Makes the entry path a folder that is not empty, so writing the file over it fails with
    // EISDIR.
    fs::create_directories(desktop_entry() / "inside");
    auto over_folder = write_file_creating_dir(desktop_entry(), "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), os_error(EISDIR));
}

TEST_F(AutoStartTest, MacosLaunchAgentIsWrittenQueriedAndRemoved)
{
    // The apostrophe, ampersand and angle brackets in the path, and the ampersand in the
    // identifier, test escaping. The plist's file name keeps the raw ampersand; only its contents
    // are escaped.
    auto macos = state(Platform::MacOS, "/Users/o'neil/R&D <beta>/Example.app/Contents/MacOS/tavrel-printer-client");
    macos.identifier = "biz.quillfen.tavrel&co";
    auto const file = home / "Library" / "LaunchAgents" / "biz.quillfen.tavrel&co.plist";

    ASSERT_TRUE(apply_auto_start(macos, true));
    EXPECT_EQ(test::read_file(file),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>biz.quillfen.tavrel&amp;co</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>/usr/bin/open</string>\n"
        "        <string>/Users/o'neil/R&amp;D &lt;beta&gt;/Example.app</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <false/>\n"
        "</dict>\n"
        "</plist>");
    EXPECT_TRUE(is_auto_start_enabled(macos));

    EXPECT_TRUE(apply_auto_start(macos, false));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(is_auto_start_enabled(macos));
    EXPECT_TRUE(apply_auto_start(macos, false));
    // The success path logs nothing, in either direction.
    EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(AutoStartTest, MacosOutsideABundleTouchesNothing)
{
    // There is no .app folder in this path, so both directions skip and log skip_line once each.
    auto const macos = state(Platform::MacOS, "/Users/dev/build/tavrel-printer-client");
    auto const agents = home / "Library" / "LaunchAgents";

    EXPECT_TRUE(apply_auto_start(macos, true));
    EXPECT_FALSE(fs::exists(agents));

    // A registration left from elsewhere stays, since this run cannot tell what it would register.
    write(agents / "biz.quillfen.tavrel.plist", "left by an installed copy");
    EXPECT_TRUE(apply_auto_start(macos, false));
    EXPECT_EQ(test::read_file(agents / "biz.quillfen.tavrel.plist"), "left by an installed copy");

    EXPECT_THAT(log_lines(), ElementsAre(skip_line, skip_line));
}

TEST_F(AutoStartTest, WindowsFormFailsWithoutARegistry)
{
    auto const windows = state(Platform::Windows, "C:\\Tavrel\\agent.exe");
    // Both directions give the same fixed message off Windows, and the query reads false.
    for (bool enabled : { true, false }) {
        auto result = apply_auto_start(windows, enabled);
        ASSERT_FALSE(result) << "enabled: " << enabled;
        EXPECT_EQ(result.error(), "the per-user Run key exists only on Windows");
    }
    EXPECT_FALSE(is_auto_start_enabled(windows));
}

// One first start from a given machine state: what is registered, whether the sentinel was left
// and what the log says.
TEST_F(AutoStartTest, FirstLaunchOutcomes)
{
    // prepare changes the machine or the state before the run. enabled, sentinel and lines are the
    // expected query result, whether the sentinel file exists, and the log lines written by this
    // run.
    struct Case {
        char const* name;
        std::function<void(AutoStartState&)> prepare;
        bool enabled;
        bool sentinel;
        std::vector<std::string> lines;
    };
    std::string const enable_failed = "[WARN][tavrel_printer_client_lib::autostart] [auto-start] Failed to enable on first launch: ";
    std::string const sentinel_failed = "[WARN][tavrel_printer_client_lib::autostart] [auto-start] Failed to write sentinel file: ";
    Case const cases[] = {
        { "a new machine", [](AutoStartState&) {}, true, true, { std::string(first_launch_line) } },
        { "enabling fails", [&](AutoStartState&) { write(home / ".config", "file"); }, false, false,
            { std::string(first_launch_line), enable_failed + os_error(ENOTDIR) } },
        { "the data folder cannot be made",
            [&](AutoStartState& s) {
                // A regular file named blocker makes the data folder impossible to create.
                // Enabling still works, and only first_launch_line is expected in the log.
                write(home / "blocker", "file");
                s.data_dir = home / "blocker" / "data";
            },
            true, false, { std::string(first_launch_line) } },
        { "the sentinel cannot be written",
            [&](AutoStartState& s) {
                fs::create_directories(s.data_dir);
                // A dangling link at the sentinel's place: writing through it fails with ENOENT
                // because its target's folder is missing. is_regular_file is false for it
                // afterwards.
                fs::create_symlink(folder.path() / "gone" / "target", s.data_dir / sentinel_file_name);
            },
            true, false, { std::string(first_launch_line), sentinel_failed + os_error(ENOENT) } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty home and data folder. The log is shared across rows, so
        // its earlier lines are counted here and dropped at the compare.
        fs::remove_all(home);
        fs::remove_all(data);
        auto const earlier_lines = log_lines().size();
        auto s = linux_state();
        row.prepare(s);

        first_launch_auto_start(s);
        // Enabling can succeed while the sentinel could not be left, so the two are checked
        // separately.
        EXPECT_EQ(is_auto_start_enabled(s), row.enabled);
        auto const sentinel = s.data_dir / sentinel_file_name;
        EXPECT_EQ(fs::is_regular_file(sentinel), row.sentinel);
        if (row.sentinel) {
            // The sentinel is a marker only, with no contents.
            EXPECT_EQ(fs::file_size(sentinel), 0u);
        }
        auto lines = log_lines();
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(earlier_lines));
        EXPECT_EQ(lines, row.lines);
    }
}

TEST_F(AutoStartTest, LaterLaunchesKeepTheUsersChoice)
{
    auto const s = linux_state();
    first_launch_auto_start(s);
    ASSERT_TRUE(is_auto_start_enabled(s));

    ASSERT_TRUE(apply_auto_start(s, false));
    // The sentinel from the first launch stops a second switch-on. The user's switch-off holds,
    // and no second first_launch_line is logged.
    first_launch_auto_start(s);
    EXPECT_FALSE(is_auto_start_enabled(s));
    EXPECT_THAT(log_lines(), ElementsAre(first_launch_line));
}

TEST_F(AutoStartTest, FirstLaunchTriesAgainAfterEnablingFailed)
{
    auto const s = linux_state();
    write(home / ".config", "file");
    // Enabling failed, so no sentinel is left, and the next launch counts as a first launch again.
    first_launch_auto_start(s);
    ASSERT_FALSE(fs::exists(data / sentinel_file_name));

    fs::remove(home / ".config");
    first_launch_auto_start(s);
    EXPECT_TRUE(is_auto_start_enabled(s));
    EXPECT_TRUE(fs::exists(data / sentinel_file_name));
    auto const lines = log_lines();
    // First attempt, its warning, then the retry. This gives three lines, with no warning from the
    // second attempt.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], first_launch_line);
    EXPECT_THAT(lines[1], ::testing::StartsWith("[WARN]"));
    EXPECT_EQ(lines[2], first_launch_line);
}

} // namespace
} // namespace tavrel::autostart
