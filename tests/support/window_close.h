#pragma once

// Closing a top-level window of another program as the desktop's window manager does for its
// close button: the program is asked (WM_DELETE_WINDOW) and decides itself what closing means.

#include <string>

namespace tavrel::test {

// Sends WM_DELETE_WINDOW to the X window `window_id` (hexadecimal "0x…", as xwininfo writes it,
// or decimal, as xdotool does) on the test's display. Returns false when the display cannot be
// opened, the id is not a number or no such window exists.
bool request_close(std::string const& window_id);

} // namespace tavrel::test
