#pragma once

// The platform half of the tray icons: one native icon in the notification area with its menu.
// One implementation is compiled per platform (gtk/tray_gtk.cpp, win32/tray_win32.cpp); the
// portable core (tray.cpp) keeps the icons by id and calls in here on the main thread only.

#include <tavrel/result/result.h>
#include <tavrel/shell/tray.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::shell {

class AppCore;

// What the native icon reports back; both run on the main thread.
struct NativeTrayCallbacks {
    std::function<void(std::string const& item_id)> on_menu_item;
    std::function<void(TrayIconEvent const&)> on_icon_event;
};

struct NativeTraySettings {
    std::string id;
    std::optional<Icon> icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click { true };
    NativeTrayCallbacks callbacks;
};

class NativeTrayIcon {
public:
    virtual ~NativeTrayIcon() = default;

    // Replaces the whole menu; main thread only.
    virtual Result<void> set_menu(Menu const& menu) = 0;
};

// Shows a new icon; main thread only. `core` outlives the icon.
Result<std::unique_ptr<NativeTrayIcon>> create_native_tray_icon(AppCore& core, NativeTraySettings settings);

} // namespace tavrel::shell
