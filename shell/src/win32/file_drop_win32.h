#pragma once

// Files dropped on a shell window. A window whose flag gives drops to the shell accepts file
// lists from the desktop (WM_DROPFILES) and reports the paths as a window event; the page, once
// the window hosts one, never receives them, and its view must not open a dropped file.

#include <tavrel/shell/app.h>

#include <windows.h>

namespace tavrel::shell {

// Lets `window` receive WM_DROPFILES when `accept` is set; a window that does not accept them
// shows the desktop's no-drop cursor.
void accept_file_drops(HWND window, bool accept);

// The paths of one WM_DROPFILES message; releases the drop.
FilesDropped take_dropped_files(HDROP drop);

} // namespace tavrel::shell
