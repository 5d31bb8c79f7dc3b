#pragma once

// The table written by the build step (generate_asset_table.cmake) from the page's build output.

#include <tavrel/assets/assets.h>

#include <span>

namespace tavrel::assets::detail {

std::span<Entry const> table();

}
