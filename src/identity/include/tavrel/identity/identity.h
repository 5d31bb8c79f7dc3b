#pragma once

// Who the agent is: the fixed names that the application context, the start-at-login entries and
// the about text share. Header-only, so that every module can name the product without depending
// on the program's start-up code.

#include <tavrel/identity/version.h>

#include <string_view>

namespace tavrel::identity {

inline constexpr std::string_view product_name = "Tavrel Printer Client";
// From the project's VERSION in the top-level CMakeLists.txt.
inline constexpr std::string_view product_version = TAVREL_PRODUCT_VERSION;
inline constexpr std::string_view identifier = "biz.quillfen.tavrel";
inline constexpr std::string_view build_package_name = "tavrel-printer-client";
inline constexpr std::string_view deep_link_scheme = "tavrelptc";
inline constexpr std::string_view main_window_label = "main";
// The product token the agent sends to the service and the update server (fixed: it does not
// follow the program's own version).
inline constexpr std::string_view user_agent = "TavrelPrinterClient/0.1.10";

// The log target of each of the program's modules: "tavrel_printer_client_lib::<module>".
namespace log_target {
inline constexpr std::string_view auth = "tavrel_printer_client_lib::auth";
inline constexpr std::string_view sync = "tavrel_printer_client_lib::sync";
inline constexpr std::string_view realtime = "tavrel_printer_client_lib::realtime";
inline constexpr std::string_view jobs = "tavrel_printer_client_lib::jobs";
inline constexpr std::string_view tray = "tavrel_printer_client_lib::tray";
inline constexpr std::string_view updater = "tavrel_printer_client_lib::updater";
inline constexpr std::string_view autostart = "tavrel_printer_client_lib::autostart";
inline constexpr std::string_view lib = "tavrel_printer_client_lib";
}

} // namespace tavrel::identity
