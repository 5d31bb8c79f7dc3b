#pragma once

// The fixed description of an application that the shell runs: identity, windows, page assets,
// access rights of the page and plugin settings. The program builds it once before the shell
// starts; the shell only reads it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre_release;
    std::string build_metadata;
};

// "1.2.3-rc.1+build.5".
std::string version_text(SemanticVersion const& version);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string build_package_name;
};

struct WindowConfig {
    std::string label { "main" };
    std::string url { "index.html" }; // a path of the embedded page
    std::string title;
    int width { 800 };
    int height { 600 };
    bool visible { true };
    bool centered { false };
    bool focus { true };
    bool resizable { true };
    bool decorations { true };
    bool always_on_top { false };
    bool skip_taskbar { false };
    bool zoom_hotkeys { false };
    bool private_browsing { false };
    bool drag_and_drop { true }; // files dropped on the window go to the shell, not the page
};

// One way a command may be allowed: from a local page (served by the shell itself) in a window
// whose label matches `window_pattern` exactly.
struct Grant {
    bool local_only { true };
    std::string window_pattern;
};

// Command of the shell's core modules or plugins ("core:event|listen", "plugin:dialog|message")
// to the grants that allow it. A command missing from the map is refused.
using AccessRights = std::map<std::string, std::vector<Grant>, std::less<>>;

// Decompressed bytes of an embedded page file by its exact path ("/index.html"), or none.
using AssetLookup = std::function<std::optional<std::vector<std::byte>>(std::string_view path)>;

struct Icon {
    int width { 0 };
    int height { 0 };
    std::vector<std::uint8_t> rgba;
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    nlohmann::ordered_json plugin_config = nlohmann::ordered_json::object();
    PackageInfo package;
    AccessRights access_rights;
    AssetLookup assets;
    std::vector<std::string> script_hashes;
    std::optional<Icon> default_window_icon;
};

} // namespace tavrel::shell
