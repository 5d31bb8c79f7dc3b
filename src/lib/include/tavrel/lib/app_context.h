#pragma once

// The application context: everything the agent knows about itself before it reads any file or
// setting. Built once at start on the context thread and read-only afterwards.

#include <tavrel/identity/identity.h>
#include <tavrel/shell/context.h>

#include <string_view>

namespace tavrel::lib {

using identity::build_package_name;
using identity::deep_link_scheme;
using identity::identifier;
using identity::main_window_label;
using identity::product_name;
using identity::product_version;

// The service address used when API_URL is not set (a deployment setting).
inline constexpr std::string_view default_service_address = "https://pos.tavrel.example";

// Deployment settings of the updater: the manifest address on the update host and the minisign
// public key (Base64 of the key file) that downloaded updates are checked against.
inline constexpr std::string_view update_endpoint = "https://downloads.tavrel.example/stable/latest/latest.json";
inline constexpr std::string_view update_public_key
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0VDNEU5MjIxMkYwNEY0NwpSV1JIVC9BU0l1bkVmbmlrTWZkb2ZzbWJ6MU8rT09tVm9iVENwQlEvbWJjUGVpQnN2Z0N4cHVYTAo=";

// Assembles the context: configuration, default window icon, package information, access rights
// of the page, the embedded page and the script hash list.
shell::Context build_app_context();

} // namespace tavrel::lib
