/*
 * Fills the shell context from fixed identity values: the main window, the deep-link and updater
 * plugin settings, package information, the default icon, the page's access rights, and the
 * embedded page files with their script hashes. Each helper in the anonymous namespace returns a
 * new value, and build_app_context moves it into one field of the context.
 */
#include <tavrel/lib/app_context.h>

#include "platform.h"

#include <tavrel/shell/access.h>

namespace tavrel::lib {

namespace {

shell::WindowConfig main_window()
{
    shell::WindowConfig window;
    window.label = std::string(main_window_label);
    // The page is looked up by this path in the embedded assets that page_assets supplies.
    window.url = "index.html";
    window.title = std::string(product_name);
    window.width = 800;
    window.height = 780;
    return window;
}

nlohmann::ordered_json plugin_config()
{
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    // The deep-link plugin registers only the agent's own scheme for desktop links.
    config["deep-link"] = { { "desktop", { { "schemes", { std::string(deep_link_scheme) } } } } };
    // The updater reads its manifest from this one endpoint and checks each download against the
    // embedded public key; on Windows it installs in passive mode.
    config["updater"] = {
        { "endpoints", { std::string(update_endpoint) } },
        { "pubkey", std::string(update_public_key) },
        { "windows", { { "installMode", "passive" } } },
    };
    return config;
}

shell::PackageInfo package_info()
{
    return {
        .name = std::string(product_name),
        .version = { .major = 0, .minor = 2, .patch = 0 },
        .authors = "",
        .description = std::string(product_name),
        .build_package_name = std::string(build_package_name),
    };
}

} // namespace

shell::Context build_app_context()
{
    shell::Context context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    context.identifier = std::string(identifier);
    context.windows = { main_window() };
    context.plugin_config = plugin_config();
    // This is empty where the platform has no icon resource, as on Linux.
    context.default_window_icon = load_default_window_icon();
    context.package = package_info();
    // The page in window `main` may call the shell's default core commands, from a local page
    // only; no plugin command and no window-changing command is granted.
    context.access_rights = shell::default_access_rights(main_window_label);
    context.assets = page_assets();
    context.script_hashes = page_script_hashes();
    return context;
}

} // namespace tavrel::lib
