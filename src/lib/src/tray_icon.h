#pragma once

#include <cstddef>
#include <span>

namespace tavrel::lib {

// The tray icon's image: a 44 x 44 RGBA PNG (icons/tray.png) linked into the program.
std::span<std::byte const> tray_icon_png();

} // namespace tavrel::lib
