#pragma once

// Who the agent is: the fixed names that the application context, the start-at-login entries and
// the about text share. Header-only, so that every module can name the product without depending
// on the program's start-up code.

#include <string_view>

namespace tavrel::identity {

inline constexpr std::string_view product_name = "Tavrel Printer Client";
inline constexpr std::string_view product_version = "0.2.0";
inline constexpr std::string_view identifier = "biz.quillfen.tavrel";
inline constexpr std::string_view build_package_name = "tavrel-printer-client";
inline constexpr std::string_view deep_link_scheme = "tavrelptc";
inline constexpr std::string_view main_window_label = "main";

} // namespace tavrel::identity
