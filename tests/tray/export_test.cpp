#include <tavrel/result/result.h>
#include <tavrel/shell/tray.h>

#include "app_child.h"
#include "notification_area.h"
#include "process.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The shell's tray icons in a running application (Xvfb, session bus). The icon on Linux is a
// StatusNotifierItem: the export test plays the desktop's side itself, with a small
// StatusNotifierWatcher of its own on the session bus, and reads the item and its menu back over
// the bus as a desktop's notification area would, clicks included.

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;
using tavrel::test::Desktop;
using tavrel::test::id_at;
using tavrel::test::joined;

Menu first_menu()
{
    return { {
        MenuItem { .id = "show-window", .text = "Show Window", .enabled = true },
        MenuSeparator {},
        MenuItem { .id = "status", .text = "Status: Connecting...", .enabled = false },
        MenuSeparator {},
        MenuItem { .id = "exit", .text = "Exit", .enabled = true },
    } };
}

Menu second_menu()
{
    return { {
        MenuItem { .id = "sign-in", .text = "Sign In", .enabled = true },
        MenuSeparator {},
        MenuItem { .id = "about", .text = "About", .enabled = true },
    } };
}

// The menu events the application has received, for the thread that plays the desktop.
class MenuEvents {
public:
    void add(std::string id)
    {
        std::lock_guard lock(m_mutex);
        m_ids.push_back(std::move(id));
        m_changed.notify_all();
    }

    // The ids received once `count` have arrived, or what arrived when the wait ran out.
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_ids.size() >= count; });
        return m_ids;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_ids;
};

// Runs an application with the test context in a child; `setup` is its setup hook.
tavrel::test::ChildOutcome run_application(SetupHook setup)
{
    return tavrel::test::run_in_child([&] {
        Builder builder;
        builder.setup(std::move(setup));
        auto app = builder.build(tavrel::test::windowless_test_context());
        if (!app)
            shell::fatal("build failed: " + app.error());
        app->run();
    });
}

MenuEvents g_events;

// What the notification area does with the item that registered: reads it, clicks its menu, and
// sees a menu change arrive; then ends the application.
void play_desktop(AppHandle app, std::string const& bus_name, std::string const& path)
{
    using tavrel::test::write_report;
    auto& desktop = Desktop::instance();
    write_report(desktop.item_lines(bus_name, path, { { "title", "Title" }, { "status", "Status" }, { "category", "Category" }, { "icon", "IconName" } }));
    auto const menu_path = desktop.item_property(bus_name, path, "Menu");
    auto layout = desktop.wait_for_menu(bus_name, menu_path);
    write_report("menu " + layout.text + "\n");

    // The disabled status line first: were it taken, its id would arrive before Exit's.
    desktop.click(bus_name, menu_path, id_at(layout, 2));
    desktop.click(bus_name, menu_path, id_at(layout, 4));
    write_report("clicked " + joined(g_events.wait_for(1), ", ") + "\n");

    // Changes from this thread: the plain menu at once, the exported one soon after, at the last
    // of a burst.
    auto icon = tray_by_id(app, "main");
    (void)icon->set_menu(Menu { { MenuItem { .id = "passing", .text = "Passing", .enabled = true } } });
    auto changed = icon->set_menu(second_menu());
    write_report(std::string("changed ") + (changed ? "yes" : changed.error()) + ", plain menu "
        + (icon->menu() == second_menu() ? "the new one" : "the old one") + "\n");
    tavrel::test::eventually([&] { return desktop.menu_layout(bus_name, menu_path).text == "Sign In | - | About"; }, 5s);
    layout = desktop.menu_layout(bus_name, menu_path);
    write_report("menu " + layout.text + "\n");
    desktop.click(bus_name, menu_path, id_at(layout, 2));
    write_report("clicked " + joined(g_events.wait_for(2), ", ") + "\n");

    // A later change is exported too.
    (void)icon->set_menu(first_menu());
    tavrel::test::eventually([&] { return desktop.menu_layout(bus_name, menu_path).text.starts_with("Show Window"); }, 5s);
    write_report("menu " + desktop.menu_layout(bus_name, menu_path).text + "\n");
    app.exit(0);
}

TEST(TrayExport, TheItemAndItsMenuReachTheNotificationArea)
{
    auto const runtime_dir = std::filesystem::path(g_get_user_runtime_dir());
    auto outcome = run_application([](AppHandle const& app) -> Result<void> {
        tavrel::test::arm_loop_time_limit(app);
        auto& desktop = Desktop::instance();
        desktop.on_item = [app](std::string const& bus_name, std::string const& path) { play_desktop(app, bus_name, path); };
        // The icon is made once the watcher is there, so that it registers at once.
        desktop.start([app] {
            auto png = tavrel::test::read_file(TAVREL_TRAY_ICON);
            auto image = decode_png(std::as_bytes(std::span(png.data(), png.size())));
            if (!image)
                shell::fatal("decode: " + image.error());
            auto built = TrayIconBuilder("main")
                             .icon(std::move(*image))
                             .tooltip("Tavrel Printer Client")
                             .menu(first_menu())
                             .show_menu_on_left_click(false)
                             .on_menu_event([](AppHandle const& handler_app, MenuEvent const& event) {
                                 g_events.add(event.id + (handler_app.on_main_thread() ? " on the main thread" : " elsewhere"));
                             })
                             .build(app);
            if (!built)
                shell::fatal("build: " + built.error());
        });
        return {};
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();

    auto const folder = runtime_dir / "biz.example.shelltest";
    auto const icon_file = folder / "tray-main.png";
    EXPECT_EQ(outcome.report,
        "title Tavrel Printer Client\n"
        "status Active\n"
        "category ApplicationStatus\n"
        "icon "
            + icon_file.string()
            + "\n"
              "menu Show Window | - | Status: Connecting... (disabled) | - | Exit\n"
              "clicked exit on the main thread\n"
              "changed yes, plain menu the new one\n"
              "menu Sign In | - | About\n"
              "clicked exit on the main thread, about on the main thread\n"
              "menu Show Window | - | Status: Connecting... (disabled) | - | Exit\n")
        << outcome.describe();

    // The image the item names is the icon's, in a folder of the user's own.
    struct stat folder_status {};
    ASSERT_EQ(::stat(folder.c_str(), &folder_status), 0) << folder;
    EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
    auto const written = tavrel::test::read_file(icon_file);
    auto const source = tavrel::test::read_file(TAVREL_TRAY_ICON);
    auto written_image = decode_png(std::as_bytes(std::span(written.data(), written.size())));
    auto source_image = decode_png(std::as_bytes(std::span(source.data(), source.size())));
    ASSERT_TRUE(written_image && source_image);
    EXPECT_EQ(written_image->width, 44);
    EXPECT_TRUE(written_image->rgba == source_image->rgba) << "the written icon differs from the source image";
}

// The icons by id: one per id, built on the main thread only, with an image that matches its
// size; the plain menu follows set_menu from every thread at once.
TEST(TrayIcons, AreKeptByIdWithTheirMenu)
{
    auto outcome = run_application([](AppHandle const& app) -> Result<void> {
        using tavrel::test::write_report;
        tavrel::test::arm_loop_time_limit(app);
        write_report(std::string("before: ") + (tray_by_id(app, "main") ? "found" : "none") + "\n");

        std::string from_thread;
        std::thread([&] {
            auto built = TrayIconBuilder("main").build(app);
            from_thread = built ? "built" : built.error();
        }).join();
        write_report("from a thread: " + from_thread + "\n");

        auto misshapen = TrayIconBuilder("main").icon(Icon { .width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(15) }).build(app);
        write_report("misshapen image: " + (misshapen ? std::string("built") : misshapen.error()) + "\n");

        auto built = TrayIconBuilder("main").tooltip("Tip").menu(first_menu()).build(app);
        write_report("built: " + (built ? built->id() : built.error()) + "\n");
        auto again = TrayIconBuilder("main").build(app);
        write_report("again: " + (again ? std::string("built") : again.error()) + "\n");

        auto found = tray_by_id(app, "main");
        write_report("found: " + (found ? found->tooltip() : std::string("none")) + ", "
            + (found && found->menu() == first_menu() ? "first menu" : "another menu") + "\n");
        write_report(std::string("other id: ") + (tray_by_id(app, "second") ? "found" : "none") + "\n");

        (void)found->set_menu(second_menu());
        write_report(std::string("set here: ") + (found->menu() == second_menu() ? "second menu" : "another menu") + "\n");
        std::thread([&] { (void)found->set_menu(first_menu()); }).join();
        write_report(std::string("set from a thread: ") + (found->menu() == first_menu() ? "first menu" : "another menu") + "\n");
        app.exit(0);
        return {};
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "before: none\n"
        "from a thread: Tray icons can only be built on the main thread\n"
        "misshapen image: The image of tray icon main is not an RGBA image of its size\n"
        "built: main\n"
        "again: A tray icon with id main already exists\n"
        "found: Tip, first menu\n"
        "other id: none\n"
        "set here: second menu\n"
        "set from a thread: first menu\n")
        << outcome.describe();
}

} // namespace
} // namespace tavrel::shell
