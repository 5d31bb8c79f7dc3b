// Tray icons as StatusNotifierItems through libayatana-appindicator, and PNG decoding through
// GdkPixbuf.
//
// An indicator is exported on the session bus with its menu (com.canonical.dbusmenu); the
// notification area of the desktop (the StatusNotifierWatcher and its host) draws it. Without a
// watcher the library falls back to an XEmbed icon of its own. The icon is handed over as a file:
// the host reads the image from the path the item names, so each icon's RGBA image is written as
// a PNG file into a private folder of the application.
//
// The indicator has no click events of its own: the host opens the menu on every click and tells
// the item nothing else, so on Linux no TrayIconEvent is ever delivered and the choice of a menu
// on the left click is the host's.

#include <tavrel/result/result.h>

#include "tray_backend.h"

#include "app_core.h"
#include "backend.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace tavrel::shell {

namespace {

std::string take_error(GError* error, std::string_view fallback)
{
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error)
        g_error_free(error);
    return text;
}

// The application's private folder for icon images: $XDG_RUNTIME_DIR/<identifier>, or the user
// cache folder's when XDG_RUNTIME_DIR is unset (GLib's own fallback), readable by the user only.
Result<std::filesystem::path> icon_folder(std::string const& identifier)
{
    if (auto valid = check_app_identifier(identifier); !valid)
        return forward_error(valid);
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("Cannot create the folder " + folder.string() + ": " + std::strerror(errno));
    return folder;
}

// Writes the image as "tray-<id>.png" in the folder. The file is written beside its final name
// and renamed, so that a host reading it never sees half an image.
Result<std::filesystem::path> write_icon_file(std::filesystem::path const& folder, std::string_view id, Icon const& icon)
{
    std::string name = "tray-";
    for (char c : id)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    auto path = folder / (name + ".png");
    auto partial = folder / (name + ".png.part");

    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
        icon.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved)
        return std::unexpected(take_error(error, "the icon image could not be written"));
    if (std::rename(partial.c_str(), path.c_str()) != 0)
        return std::unexpected("Cannot write " + path.string() + ": " + std::strerror(errno));
    return path;
}

class GtkTrayIcon final : public NativeTrayIcon {
public:
    GtkTrayIcon(AppCore& core, GDBusConnection* bus, AppIndicator* indicator, NativeTrayCallbacks callbacks)
        : m_core(core)
        , m_bus(bus)
        , m_indicator(indicator)
        , m_callbacks(std::move(callbacks))
    {
    }

    ~GtkTrayIcon() override
    {
        if (m_menu) {
            gtk_widget_destroy(m_menu);
            g_object_unref(m_menu);
        }
        g_object_unref(m_indicator);
        if (m_bus)
            g_object_unref(m_bus);
    }

    GtkTrayIcon(GtkTrayIcon const&) = delete;
    GtkTrayIcon& operator=(GtkTrayIcon const&) = delete;

    Result<void> set_menu(Menu const& menu) override
    {
        GtkWidget* fresh = gtk_menu_new();
        g_object_ref_sink(fresh);
        for (auto const& entry : menu.entries) {
            GtkWidget* widget;
            if (auto const* item = std::get_if<MenuItem>(&entry)) {
                widget = gtk_menu_item_new_with_label(item->text.c_str());
                gtk_widget_set_sensitive(widget, item->enabled);
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation { this, item->id },
                    [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
            } else {
                widget = gtk_separator_menu_item_new();
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(fresh), widget);
        }
        // Only shown items are exported.
        gtk_widget_show_all(fresh);

        // The indicator exports nothing at all until it has a menu.
        app_indicator_set_menu(m_indicator, GTK_MENU(fresh));
        if (m_menu) {
            gtk_widget_destroy(m_menu);
            g_object_unref(m_menu);
        }
        m_menu = fresh;
        return {};
    }

private:
    struct Activation {
        GtkTrayIcon* icon;
        std::string id;
    };

    static void on_activate(GtkMenuItem* widget, gpointer data)
    {
        // A click through the bus reaches insensitive items too; only enabled ones count.
        if (!gtk_widget_is_sensitive(GTK_WIDGET(widget)))
            return;
        auto const* activation = static_cast<Activation*>(data);
        // Queued, so that a handler that replaces the menu never destroys the item whose signal
        // is still being emitted.
        activation->icon->m_core.run_on_main_thread([handler = activation->icon->m_callbacks.on_menu_item, id = activation->id] {
            if (handler)
                handler(id);
        });
    }

    AppCore& m_core;
    GDBusConnection* m_bus; // none without a session bus
    AppIndicator* m_indicator;
    NativeTrayCallbacks m_callbacks;
    GtkWidget* m_menu { nullptr };
};

} // namespace

Result<std::unique_ptr<NativeTrayIcon>> create_native_tray_icon(AppCore& core, NativeTraySettings settings)
{
    auto const& identifier = core.context().identifier;
    // Without an image the item names a generic icon of the theme.
    std::string icon_name = "application-x-executable";
    if (settings.icon) {
        auto folder = icon_folder(identifier);
        if (!folder)
            return forward_error(folder);
        auto file = write_icon_file(*folder, settings.id, *settings.icon);
        if (!file)
            return forward_error(file);
        icon_name = file->string();
    }

    // The indicator's id names the item on the bus; it is the application's and the icon's.
    auto indicator_id = (identifier.empty() ? std::string("tray") : identifier) + "-" + settings.id;
    // The library asks for the session bus and for the watcher's name at the same time. When the
    // watcher is there already and its answer comes first, the library uses the connection it
    // does not have yet, and the item never registers (a GLib critical about g_dbus_proxy_new is
    // all that shows). With the process's connection made beforehand, its own request for it
    // completes first. Without a session bus the library falls back to its XEmbed icon.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    AppIndicator* indicator = app_indicator_new(indicator_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        if (bus)
            g_object_unref(bus);
        return std::unexpected(std::string("The tray icon could not be created"));
    }
    app_indicator_set_title(indicator, settings.tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    auto icon = std::make_unique<GtkTrayIcon>(core, bus, indicator, std::move(settings.callbacks));
    if (auto menu = icon->set_menu(settings.menu); !menu)
        return forward_error(menu);
    return icon;
}

Result<Icon> decode_png(std::span<std::byte const> png)
{
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader)
        return std::unexpected(take_error(error, "no PNG loader"));
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(png.data()), png.size(), &error);
    // The loader is always closed; after a failed write its own complaint is not wanted.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
        g_object_unref(loader);
        return std::unexpected(take_error(error, "the PNG image could not be decoded"));
    }

    // An image without an alpha channel becomes fully opaque RGBA.
    pixbuf = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf)) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(loader);

    Icon icon;
    icon.width = gdk_pixbuf_get_width(pixbuf);
    icon.height = gdk_pixbuf_get_height(pixbuf);
    auto const row_bytes = std::size_t(icon.width) * 4;
    auto const stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    icon.rgba.resize(row_bytes * std::size_t(icon.height));
    for (int row = 0; row < icon.height; ++row)
        std::memcpy(icon.rgba.data() + std::size_t(row) * row_bytes, pixels + std::size_t(row) * stride, row_bytes);
    g_object_unref(pixbuf);
    return icon;
}

} // namespace tavrel::shell
