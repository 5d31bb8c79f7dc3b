#pragma once

// The desktop's side of the tray for tests: a small StatusNotifierWatcher of the test's own on the
// session bus, which takes the first item that this process registers and reads it and its menu
// (com.canonical.dbusmenu) back over the bus as a desktop's notification area would, clicks
// included. GTK applications export their tray icons as such items (shell/src/linux/tray_gtk.cpp).
// The watcher's name is one per session bus: a test program that uses it takes the CTest lock
// `status-notifier-watcher` (tavrel_test's LOCKS), so that no two of them run at once.

#include "app_child.h"
#include "process.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace tavrel::test {

inline constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr char const* watcher_xml = R"(<node>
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

inline std::string joined(std::vector<std::string> const& parts, char const* separator)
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
            write_report(std::string("no session bus: ") + (error ? error->message : "?") + "\n");
            std::_Exit(4);
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static GDBusInterfaceVTable const vtable { &on_method_call, &on_get_property, nullptr, {} };
        g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_bus_own_name_on_connection(m_bus, watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, gchar const*, gpointer data) { static_cast<Desktop*>(data)->m_ready(); },
            [](GDBusConnection*, gchar const*, gpointer) {
                write_report("the watcher's name was not granted\n");
                std::_Exit(5);
            },
            this, nullptr);
    }

    // Called once an item has registered; runs on a thread of its own, where it may wait for the
    // bus.
    std::function<void(std::string const& bus_name, std::string const& path)> on_item;

    enum class Failure { reported, quiet };

    // A method call on the item (sync, on the desktop's connection); none when it failed, with
    // the error in the report unless asked to stay quiet.
    std::optional<GVariant*> call(std::string const& bus_name, std::string const& path, char const* interface, char const* method,
        GVariant* arguments, Failure failure = Failure::reported)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, bus_name.c_str(), path.c_str(), interface, method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            if (failure == Failure::reported)
                write_report(std::string(method) + " failed: " + (error ? error->message : "?") + "\n");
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

    // One "label value" line per (label, property name) pair, in order.
    std::string item_lines(std::string const& bus_name, std::string const& path,
        std::vector<std::pair<char const*, char const*>> const& properties)
    {
        std::string lines;
        for (auto const& [label, name] : properties)
            lines += std::string(label) + " " + item_property(bus_name, path, name) + "\n";
        return lines;
    }

    // The exported menu, one text per entry: "label", "label (disabled)" or "-"; and the
    // dbusmenu ids of the entries.
    struct Layout {
        std::string text;
        std::vector<std::int32_t> ids;
    };
    Layout menu_layout(std::string const& bus_name, std::string const& menu_path, Failure failure = Failure::reported)
    {
        Layout layout;
        auto reply = call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), failure);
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

    // The exported menu once it is there: an item may register before its menu object is on the
    // bus, and a notification area reads the menu when it comes. A menu that never comes is
    // read once more, so that the failure is in the report.
    Layout wait_for_menu(std::string const& bus_name, std::string const& menu_path)
    {
        Layout layout;
        if (eventually([&] { return !(layout = menu_layout(bus_name, menu_path, Failure::quiet)).ids.empty(); }, std::chrono::seconds(10)))
            return layout;
        return menu_layout(bus_name, menu_path);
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
inline std::int32_t id_at(Desktop::Layout const& layout, std::size_t index)
{
    return index < layout.ids.size() ? layout.ids[index] : -1;
}

} // namespace tavrel::test
