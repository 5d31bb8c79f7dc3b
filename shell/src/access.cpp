/*
 * Holds two fixed lists of built-in command names: a default set, and a set that changes windows,
 * web views or the application. It also answers permission checks against them.
 * default_access_rights grants every default command to one window label, for local origin only.
 * is_command_allowed then looks a command up and accepts it when any one of its grants matches.
 * Both lists and their joined copy are constexpr arrays in static storage, so the spans handed out
 * stay valid for the whole run.
 */
#include <tavrel/shell/access.h>

#include <algorithm>
#include <array>

namespace tavrel::shell {

namespace {

// The default permission set: commands that read state or register listeners, and the few that
// only affect what the page itself created (menus, images, tray icons it builds).
constexpr auto default_commands = std::to_array<std::string_view>({
    // app (8)
    "core:app|name",
    "core:app|version",
    "core:app|identifier",
    "core:app|default_window_icon",
    "core:app|bundle_type",
    "core:app|data_store_identifiers",
    "core:app|register_listener",
    "core:app|remove_listener",
    // event (4)
    "core:event|emit",
    "core:event|emit_to",
    "core:event|listen",
    "core:event|unlisten",
    // image (5)
    "core:image|new",
    "core:image|from_bytes",
    "core:image|from_path",
    "core:image|rgba",
    "core:image|size",
    // menu (22)
    "core:menu|create",
    "core:menu|append",
    "core:menu|prepend",
    "core:menu|insert",
    "core:menu|remove",
    "core:menu|remove_at",
    "core:menu|items",
    "core:menu|item",
    "core:menu|popup",
    "core:menu|default_menu",
    "core:menu|set_as_application_menu",
    "core:menu|set_as_window_menu",
    "core:menu|set_as_window_list_menu",
    "core:menu|set_as_help_menu",
    "core:menu|text",
    "core:menu|set_text",
    "core:menu|is_enabled",
    "core:menu|set_enabled",
    "core:menu|set_accelerator",
    "core:menu|is_checked",
    "core:menu|set_checked",
    "core:menu|set_icon",
    // path (8)
    "core:path|resolve_directory",
    "core:path|resolve",
    "core:path|normalize",
    "core:path|join",
    "core:path|dirname",
    "core:path|extname",
    "core:path|basename",
    "core:path|is_absolute",
    // resources (1)
    "core:resources|close",
    // tray (12)
    "core:tray|create",
    "core:tray|by_id",
    "core:tray|remove_by_id",
    "core:tray|set_icon",
    "core:tray|set_menu",
    "core:tray|set_tooltip",
    "core:tray|set_title",
    "core:tray|set_visible",
    "core:tray|set_icon_as_template",
    "core:tray|set_show_menu_on_left_click",
    "core:tray|rect",
    "core:tray|is_visible",
    // webview (4)
    "core:webview|list",
    "core:webview|label",
    "core:webview|position",
    "core:webview|size",
    // window (28)
    "core:window|list",
    "core:window|label",
    "core:window|title",
    "core:window|scale_factor",
    "core:window|inner_position",
    "core:window|outer_position",
    "core:window|inner_size",
    "core:window|outer_size",
    "core:window|current_monitor",
    "core:window|primary_monitor",
    "core:window|monitor_from_point",
    "core:window|available_monitors",
    "core:window|cursor_position",
    "core:window|theme",
    "core:window|is_fullscreen",
    "core:window|is_minimized",
    "core:window|is_maximized",
    "core:window|is_focused",
    "core:window|is_decorated",
    "core:window|is_resizable",
    "core:window|is_maximizable",
    "core:window|is_minimizable",
    "core:window|is_closable",
    "core:window|is_visible",
    "core:window|is_enabled",
    "core:window|is_always_on_top",
    "core:window|is_always_on_bottom",
    "core:window|is_skip_taskbar",
});

// Commands that change windows, web views or the application; never granted by default.
constexpr auto changing_commands = std::to_array<std::string_view>({
    "core:app|show",
    "core:app|hide",
    "core:app|set_theme",
    "core:webview|create",
    "core:webview|close",
    "core:webview|set_size",
    "core:webview|set_position",
    "core:webview|set_focus",
    "core:webview|set_zoom",
    "core:webview|reparent",
    "core:webview|print",
    "core:window|create",
    "core:window|show",
    "core:window|hide",
    "core:window|close",
    "core:window|destroy",
    "core:window|set_size",
    "core:window|set_min_size",
    "core:window|set_max_size",
    "core:window|set_position",
    "core:window|center",
    "core:window|minimize",
    "core:window|unminimize",
    "core:window|maximize",
    "core:window|unmaximize",
    "core:window|toggle_maximize",
    "core:window|set_fullscreen",
    "core:window|set_title",
    "core:window|set_focus",
    "core:window|set_resizable",
    "core:window|set_decorations",
    "core:window|set_always_on_top",
    "core:window|set_skip_taskbar",
    "core:window|set_icon",
    "core:window|set_enabled",
    "core:window|set_cursor_icon",
    "core:window|start_dragging",
    "core:window|request_user_attention",
});

// Joins the two lists at compile time into one array sized to hold both exactly. The 92 default
// names fill the front and the 38 changing names follow, so core_commands() lists the defaults
// first.
constexpr auto all_commands = [] {
    std::array<std::string_view, default_commands.size() + changing_commands.size()> all {};
    std::ranges::copy(default_commands, all.begin());
    std::ranges::copy(changing_commands, all.begin() + default_commands.size());
    return all;
}();

} // namespace

// The span views a constexpr array in static storage, so callers may keep it for the life of the
// program. It holds only the default commands, none of the changing ones.
std::span<std::string_view const> core_default_commands()
{
    return default_commands;
}

// Every core command name, default and changing, in the order the lambda above copied them.
std::span<std::string_view const> core_commands()
{
    return all_commands;
}

// Each default command gets a single grant, restricted to local origin and to exactly this label.
// No changing command appears, so checking core:window|close against these rights finds no entry
// and fails.
AccessRights default_access_rights(std::string_view window_label)
{
    AccessRights rights;
    for (auto command : default_commands)
        rights.emplace(std::string(command), std::vector { Grant { .local_only = true, .window_pattern = std::string(window_label) } });
    return rights;
}

// A command absent from the rights is refused. So is one whose grant list is empty, since any_of
// over nothing is false.
bool is_command_allowed(AccessRights const& rights, std::string_view command, std::string_view window_label, Origin origin)
{
    auto entry = rights.find(command);
    if (entry == rights.end())
        return false;
    return std::ranges::any_of(entry->second, [&](Grant const& grant) {
        // The window pattern is compared for plain equality, with no wildcards. Example: a grant
        // {local_only, "main"} allows a Local call from "main" but refuses a Remote call from
        // "main" and a Local call from "settings". A grant with local_only false admits any origin
        // from "main".
        return (!grant.local_only || origin == Origin::Local) && grant.window_pattern == window_label;
    });
}

} // namespace tavrel::shell
