#include <tavrel/lib/setup.h>

#include "app_child.h"
#include "notification_area.h"
#include "process.h"

#include <tavrel/lib/app_context.h>
#include <tavrel/result/result.h>
#include <tavrel/shell/tray.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// The tray icon as the real setup hook makes it, seen from the desktop: the item that registers
// on the session bus, its attributes and the agent's menu, and a click on that menu reaching the
// agent's handler. The application runs in a child (see app_child.h) with the program's own
// context, private folders for start at login and the session, and the desktop's watcher of
// tests/support/notification_area.h.

namespace tavrel::lib {
namespace {

using namespace std::chrono_literals;
using test::Desktop;
using test::id_at;
using test::write_report;

bool main_window_visible(shell::AppHandle const& app)
{
    return app.window("main")->is_visible();
}

void play_desktop(shell::AppHandle app, std::string const& bus_name, std::string const& path)
{
    auto& desktop = Desktop::instance();
    write_report(desktop.item_lines(bus_name, path, { { "id", "Id" }, { "title", "Title" }, { "status", "Status" }, { "icon", "IconName" } }));
    auto const menu_path = desktop.item_property(bus_name, path, "Menu");
    auto layout = desktop.wait_for_menu(bus_name, menu_path);
    write_report("menu " + layout.text + "\n");

    auto icon = shell::tray_by_id(app, "main");
    write_report("tooltip " + (icon ? icon->tooltip() : std::string("<no icon main>")) + "\n");

    // Show Window, clicked in the notification area while the window is hidden, is the agent's
    // menu handler at work.
    (void)app.window("main")->hide();
    write_report(std::string("before the click: ") + (main_window_visible(app) ? "visible" : "hidden") + "\n");
    desktop.click(bus_name, menu_path, id_at(layout, 0));
    bool shown = test::eventually([&] { return main_window_visible(app); }, 10s);
    write_report(std::string("after Show Window: ") + (shown ? "visible" : "hidden") + "\n");
    app.exit(0);
}

TEST(AgentTray, TheSetupRegistersTheIconMainWithItsMenuAndHandlers)
{
    test::TemporaryFolder home;
    auto const runtime_dir = std::filesystem::path(g_get_user_runtime_dir());
    auto outcome = test::run_in_child([&] {
        // Start at login and the account data of a user of this test alone.
        ::setenv("HOME", (home.path() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::unsetenv("API_URL");
        shell::Builder builder;
        // No command surface: the page's calls are refused, and none reaches a service that the
        // setup below has not made yet.
        builder.on_window_event(on_window_event);
        builder.setup([](shell::AppHandle const& app) -> Result<void> {
            test::arm_loop_time_limit(app);
            auto& desktop = Desktop::instance();
            desktop.on_item = [app](std::string const& bus_name, std::string const& path) { play_desktop(app, bus_name, path); };
            // The setup runs once the watcher is there, so that the icon registers at once.
            desktop.start([app] {
                if (auto set_up = setup_app(app); !set_up)
                    shell::fatal("setup: " + set_up.error());
            });
            return {};
        });
        test::build_and_run(builder, build_app_context());
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "id biz.quillfen.tavrel-main\n"
        "title Tavrel Printer Client\n"
        "status Active\n"
        "icon "
            + (runtime_dir / "biz.quillfen.tavrel" / "tray-main.png").string()
            + "\n"
              "menu Show Window | - | Sign In | - | Check for Updates | - | About | - | Exit\n"
              "tooltip Tavrel Printer Client\n"
              "before the click: hidden\n"
              "after Show Window: visible\n")
        << outcome.describe();
}

} // namespace
} // namespace tavrel::lib
