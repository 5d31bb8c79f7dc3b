#pragma once

// The table written by the build step (generate_asset_table.cmake) from the page's build output.

#include <tavrel/assets/assets.h>

#include <span>
#include <string_view>

namespace tavrel::assets::detail {

std::span<Entry const> table();
std::span<std::string_view const> script_hash_table();

}
