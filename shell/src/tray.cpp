// The portable half of the tray icons: the icons by id, each with the plain menu it holds, and
// the hand-over of menu changes to the main thread. The native icon (tray_backend.h) is touched
// on the main thread only; the plain menu is what every other thread reads and writes.

#include <tavrel/shell/tray.h>
#include <tavrel/result/result.h>

#include "app_core.h"
#include "tray_backend.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace tavrel::shell {

struct AppCore::TrayIcons {
    struct Entry {
        std::string id;
        std::string tooltip;
        std::unique_ptr<NativeTrayIcon> native; // main thread only
        // Guarded by TrayIcons::lock.
        Menu menu;
        bool menu_change_queued { false };
    };

    std::mutex lock;
    std::vector<std::shared_ptr<Entry>> entries;

    std::shared_ptr<Entry> find(std::string_view id)
    {
        std::lock_guard guard(lock);
        auto found = std::ranges::find_if(entries, [&](auto const& entry) { return entry->id == id; });
        return found == entries.end() ? nullptr : *found;
    }
};

AppCore::TrayIcons& AppCore::tray_icons()
{
    std::call_once(m_tray_once, [this] { m_tray_icons = std::make_shared<TrayIcons>(); });
    return *m_tray_icons;
}

namespace {

bool is_rgba_image(Icon const& icon)
{
    return icon.width > 0 && icon.height > 0
        && icon.rgba.size() == std::size_t(icon.width) * std::size_t(icon.height) * 4;
}

} // namespace

TrayIcon::TrayIcon(std::shared_ptr<AppCore> app, std::string id)
    : m_app(std::move(app))
    , m_id(std::move(id))
{
}

Result<void> TrayIcon::set_menu(Menu menu)
{
    auto& icons = m_app->tray_icons();
    auto entry = icons.find(m_id);
    if (!entry)
        return std::unexpected("Tray icon " + m_id + " not found");

    if (m_app->on_main_thread()) {
        if (auto applied = entry->native->set_menu(menu); !applied)
            return applied;
        std::lock_guard guard(icons.lock);
        entry->menu = std::move(menu);
        return {};
    }

    // The native menu follows the plain one: the queued change applies whatever the plain menu
    // holds when it runs, so changes from several threads end at the last one, and a burst of
    // changes costs one native rebuild.
    {
        std::lock_guard guard(icons.lock);
        entry->menu = std::move(menu);
        if (std::exchange(entry->menu_change_queued, true))
            return {};
    }
    m_app->run_on_main_thread([core = m_app, entry] {
        Menu latest;
        {
            std::lock_guard guard(core->tray_icons().lock);
            latest = entry->menu;
            entry->menu_change_queued = false;
        }
        // Nobody waits for this answer any more; a native menu cannot fail to build once the
        // icon exists, so nothing is lost by dropping it.
        (void)entry->native->set_menu(latest);
    });
    return {};
}

Menu TrayIcon::menu() const
{
    auto& icons = m_app->tray_icons();
    auto entry = icons.find(m_id);
    if (!entry)
        return {};
    std::lock_guard guard(icons.lock);
    return entry->menu;
}

std::string TrayIcon::tooltip() const
{
    auto entry = m_app->tray_icons().find(m_id);
    return entry ? entry->tooltip : std::string();
}

TrayIconBuilder::TrayIconBuilder(std::string id)
    : m_id(std::move(id))
{
}

TrayIconBuilder& TrayIconBuilder::icon(Icon image)
{
    m_icon = std::move(image);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string text)
{
    m_tooltip = std::move(text);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::menu(Menu menu)
{
    m_menu = std::move(menu);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool enabled)
{
    m_menu_on_left_click = enabled;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler)
{
    m_on_menu_event = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconEventHandler handler)
{
    m_on_icon_event = std::move(handler);
    return *this;
}

Result<TrayIcon> TrayIconBuilder::build(AppHandle const& app)
{
    auto const& core = app.core();
    if (!core->on_main_thread())
        return std::unexpected(std::string("Tray icons can only be built on the main thread"));
    if (m_icon && !is_rgba_image(*m_icon))
        return std::unexpected("The image of tray icon " + m_id + " is not an RGBA image of its size");
    auto& icons = core->tray_icons();
    if (icons.find(m_id))
        return std::unexpected("A tray icon with id " + m_id + " already exists");

    // The handlers reach the application through the core, which owns the icons: a shared
    // reference held here would keep the core alive through its own member.
    AppCore* owner = core.get();
    NativeTraySettings settings {
        .id = m_id,
        .icon = m_icon,
        .tooltip = m_tooltip,
        .menu = m_menu,
        .menu_on_left_click = m_menu_on_left_click,
        .callbacks = {},
    };
    settings.callbacks.on_menu_item = [owner, handler = m_on_menu_event](std::string const& item_id) {
        if (handler)
            handler(AppHandle(owner->shared_from_this()), MenuEvent { .id = item_id });
    };
    settings.callbacks.on_icon_event = [owner, handler = m_on_icon_event](TrayIconEvent const& event) {
        if (handler)
            handler(AppHandle(owner->shared_from_this()), event);
    };
    auto native = create_native_tray_icon(*core, std::move(settings));
    if (!native)
        return forward_error(native);

    auto entry = std::make_shared<AppCore::TrayIcons::Entry>();
    entry->id = m_id;
    entry->tooltip = m_tooltip;
    entry->native = std::move(*native);
    entry->menu = m_menu;
    {
        std::lock_guard guard(icons.lock);
        icons.entries.push_back(std::move(entry));
    }
    return TrayIcon(core, m_id);
}

std::optional<TrayIcon> tray_by_id(AppHandle const& app, std::string_view id)
{
    auto entry = app.core()->tray_icons().find(id);
    if (!entry)
        return std::nullopt;
    return TrayIcon(app.core(), entry->id);
}

} // namespace tavrel::shell
