#pragma once

// What the shell puts into the page: the address of its own pages, the bridge script that gives
// the page invoke() and listen(), and the script that hands an event to the page's listeners.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell::page {

// Pages of the embedded assets are served at "tavrel://localhost/<path>".
inline constexpr std::string_view scheme = "tavrel";
inline constexpr std::string_view host = "localhost";
// The message channel of the bridge: window.webkit.messageHandlers.tavrel.
inline constexpr std::string_view message_handler = "tavrel";

// The address a window loads for its configured content: an http or https address as it is,
// anything else as a path of the embedded assets.
std::string window_address(std::string_view configured);

// True for an address of the shell's own pages.
bool is_local_address(std::string_view address);

// What the web view does with a navigation that the page (or a drop, or a link) starts.
enum class NavigationKind {
    InView,    // the window's own view would load the address
    NewWindow, // the page asks for a window of its own (a link with a target, window.open)
};
enum class NavigationVerdict {
    Allow,       // the view loads it: an address of the window's own page
    OpenOutside, // refused in the view and handed to the system's browser
    Refuse,
};

// The window keeps its page: the view follows only addresses of the same origin as the window's
// start address `page_address` (scheme, host and port), since any other document has no bridge.
// A new window is never opened in the shell; an http or https address asked for one goes to the
// system's browser instead.
NavigationVerdict decide_navigation(std::string_view page_address, std::string_view target, NavigationKind kind);

// The user script run at document start in the top frame of every page. It defines the frozen
// window.__TAVREL__ only in the shell's own pages, keeping `invoke_key` in a closure.
std::string bridge_script(std::string_view invoke_key);

// A script that delivers one event to the given page handlers.
std::string event_script(std::string_view event, std::vector<std::uint64_t> const& handler_ids, std::string_view payload_json);

// The MIME type of an asset by its file extension.
std::string_view mime_type(std::string_view path);

} // namespace tavrel::shell::page
