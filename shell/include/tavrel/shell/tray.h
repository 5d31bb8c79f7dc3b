#pragma once

// Tray icons in the notification area, each with a native menu built from a plain list.
//   Menu, MenuItem, MenuSeparator  the menu model; a click reports the item's id
//   MenuEvent                      a click on an enabled item
//   TrayIconEvent                  clicks and pointer moves on the icon itself
//   TrayIconBuilder                sets an icon's attributes, then builds it (main thread)
//   TrayIcon                       a handle on a built icon, found again by its id
//   decode_png                     PNG bytes to an RGBA image

#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/context.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::shell {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled { true };

    bool operator==(MenuItem const&) const = default;
};
struct MenuSeparator {
    bool operator==(MenuSeparator const&) const = default;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

struct Menu {
    std::vector<MenuEntry> entries;

    bool operator==(Menu const&) const = default;
};

struct MenuEvent {
    std::string id;
};

enum class MouseButton {
    Left,
    Right,
    Middle,
};
enum class MouseButtonState {
    Up,
    Down,
};
struct TrayIconEvent {
    enum class Kind {
        Click,
        DoubleClick,
        Enter,
        Move,
        Leave,
    };
    Kind kind { Kind::Click };
    MouseButton button { MouseButton::Left };     // for clicks
    MouseButtonState state { MouseButtonState::Up }; // for clicks
};

using MenuEventHandler = std::function<void(AppHandle const&, MenuEvent const&)>;
using TrayIconEventHandler = std::function<void(AppHandle const&, TrayIconEvent const&)>;

class TrayIcon {
public:
    std::string const& id() const { return m_id; }

    // Replaces the icon's menu. From another thread the change is queued to the main thread.
    Result<void> set_menu(Menu menu);
    // The menu the icon holds now, as a plain list.
    Menu menu() const;
    std::string tooltip() const;

private:
    friend class TrayIconBuilder;
    friend std::optional<TrayIcon> tray_by_id(AppHandle const&, std::string_view);
    TrayIcon(std::shared_ptr<AppCore> app, std::string id);

    std::shared_ptr<AppCore> m_app;
    std::string m_id;
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id);

    TrayIconBuilder& icon(Icon image);
    TrayIconBuilder& tooltip(std::string text);
    TrayIconBuilder& menu(Menu menu);
    // Whether a left click opens the menu (on by default); the right click always does.
    TrayIconBuilder& show_menu_on_left_click(bool enabled);
    TrayIconBuilder& on_menu_event(MenuEventHandler handler);
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler);

    // Creates the icon; main thread only. The shell keeps it under its id for the life of the
    // application; a second icon with the same id is an error.
    Result<TrayIcon> build(AppHandle const& app);

private:
    std::string m_id;
    std::optional<Icon> m_icon;
    std::string m_tooltip;
    Menu m_menu;
    bool m_menu_on_left_click { true };
    MenuEventHandler m_on_menu_event;
    TrayIconEventHandler m_on_icon_event;
};

// The icon built with this id, if any.
std::optional<TrayIcon> tray_by_id(AppHandle const& app, std::string_view id);

// Decodes PNG bytes into an 8-bit RGBA image; the error is the decoder's text.
Result<Icon> decode_png(std::span<std::byte const> png);

} // namespace tavrel::shell
