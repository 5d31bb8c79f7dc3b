#include <tavrel/shell/tray.h>

#include "app_child.h"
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

constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr char const* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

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

std::string joined(std::vector<std::string> const& parts, char const* separator)
{
    std::string text;
    for (auto const& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// The desktop's side: the watcher on a bus connection of its own, so that the item's calls to it
// travel over the bus as they would to another process.
class Desktop {
public:
    static Desktop& instance()
    {
        static Desktop desktop;
        return desktop;
    }

    // Owns the watcher's name; `ready` runs on the main thread once the name is ours.
    void start(std::function<void()> ready)
    {
        m_ready = std::move(ready);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        m_bus = address ? g_dbus_connection_new_for_address_sync(address,
                              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, nullptr, &error)
                        : nullptr;
        g_free(address);
        if (!m_bus) {
            tavrel::test::write_report(std::string("no session bus: ") + (error ? error->message : "?") + "\n");
            std::_Exit(4);
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static GDBusInterfaceVTable const vtable { &on_method_call, &on_get_property, nullptr, {} };
        g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_bus_own_name_on_connection(m_bus, watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, gchar const*, gpointer data) { static_cast<Desktop*>(data)->m_ready(); },
            [](GDBusConnection*, gchar const*, gpointer) {
                tavrel::test::write_report("the watcher's name was not granted\n");
                std::_Exit(5);
            },
            this, nullptr);
    }

    // Called once an item has registered; runs on a thread of its own, where it may wait for the
    // bus.
    std::function<void(std::string const& bus_name, std::string const& path)> on_item;

    // A method call on the item (sync, on the desktop's connection); none when it failed, with
    // the error in the report.
    std::optional<GVariant*> call(std::string const& bus_name, std::string const& path, char const* interface, char const* method,
        GVariant* arguments)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, bus_name.c_str(), path.c_str(), interface, method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            tavrel::test::write_report(std::string(method) + " failed: " + (error ? error->message : "?") + "\n");
            if (error)
                g_error_free(error);
            return std::nullopt;
        }
        return reply;
    }

    // One property of the item, as text ("<unreadable>" when the call failed).
    std::string item_property(std::string const& bus_name, std::string const& path, char const* name)
    {
        auto reply = call(bus_name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply)
            return "<unreadable>";
        GVariant* value = nullptr;
        g_variant_get(*reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(value, nullptr)
            : "<not a text>";
        g_variant_unref(value);
        g_variant_unref(*reply);
        return text;
    }

    // The exported menu, one text per entry: "label", "label (disabled)" or "-"; and the
    // dbusmenu ids of the entries.
    struct Layout {
        std::string text;
        std::vector<std::int32_t> ids;
    };
    Layout menu_layout(std::string const& bus_name, std::string const& menu_path)
    {
        Layout layout;
        auto reply = call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply)
            return layout;
        GVariant* root = g_variant_get_child_value(*reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        std::vector<std::string> entries;
        for (gsize index = 0; index < g_variant_n_children(children); ++index) {
            GVariant* boxed = g_variant_get_child_value(children, index);
            GVariant* child = g_variant_get_variant(boxed);
            std::int32_t id = 0;
            GVariant* properties = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            properties = g_variant_get_child_value(child, 1);
            gchar const* type = nullptr;
            gchar const* label = nullptr;
            gboolean enabled = TRUE;
            gboolean visible = TRUE;
            g_variant_lookup(properties, "type", "&s", &type);
            g_variant_lookup(properties, "label", "&s", &label);
            g_variant_lookup(properties, "enabled", "b", &enabled);
            g_variant_lookup(properties, "visible", "b", &visible);
            std::string text = type && std::string(type) == "separator" ? "-" : std::string(label ? label : "<no label>");
            if (!enabled)
                text += " (disabled)";
            if (!visible)
                text += " (hidden)";
            entries.push_back(text);
            layout.ids.push_back(id);
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        layout.text = joined(entries, " | ");
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(*reply);
        return layout;
    }

    // A click on a menu entry, as the notification area sends it.
    void click(std::string const& bus_name, std::string const& menu_path, std::int32_t id)
    {
        auto reply = call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), guint32(0)));
        if (reply)
            g_variant_unref(*reply);
    }

private:
    static void on_method_call(GDBusConnection*, gchar const* sender, gchar const*, gchar const*, gchar const* method, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<Desktop*>(data);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            gchar const* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item names either its object path (on the caller's connection) or a bus name.
            std::string bus_name = service[0] == '/' ? sender : service;
            std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (!self->m_registered && self->from_this_process(sender)) {
                self->m_registered = true;
                std::thread([self, bus_name, path] { self->on_item(bus_name, path); }).detach();
            }
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Whether a client of the bus is this process: every program of a test run shares the
    // session bus, and the icons of other tests' applications register with this watcher too.
    bool from_this_process(gchar const* sender)
    {
        GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (!reply)
            return false;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return pid == guint32(::getpid());
    }

    static GVariant* on_get_property(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* name, GError**, gpointer)
    {
        std::string property = name;
        if (property == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion")
            return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* m_bus { nullptr };
    std::function<void()> m_ready;
    bool m_registered { false };
};

// The entry's dbusmenu id at `index`, or -1.
std::int32_t id_at(Desktop::Layout const& layout, std::size_t index)
{
    return index < layout.ids.size() ? layout.ids[index] : -1;
}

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
    write_report("title " + desktop.item_property(bus_name, path, "Title") + "\n");
    write_report("status " + desktop.item_property(bus_name, path, "Status") + "\n");
    write_report("category " + desktop.item_property(bus_name, path, "Category") + "\n");
    write_report("icon " + desktop.item_property(bus_name, path, "IconName") + "\n");
    auto const menu_path = desktop.item_property(bus_name, path, "Menu");
    auto layout = desktop.menu_layout(bus_name, menu_path);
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
    auto outcome = run_application([](AppHandle const& app) -> Result<> {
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
    auto outcome = run_application([](AppHandle const& app) -> Result<> {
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
