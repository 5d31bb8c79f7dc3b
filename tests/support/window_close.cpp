#include "window_close.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>

namespace tavrel::test {

namespace {

// Set by the error handler while a close request is out; Xlib's own handler would end the
// process for a window that is gone.
std::atomic<bool> request_failed { false };

int note_error(Display*, XErrorEvent*)
{
    request_failed = true;
    return 0;
}

} // namespace

bool request_close(std::string const& window_id)
{
    char* end = nullptr;
    ::Window const window = std::strtoul(window_id.c_str(), &end, 0);
    if (window_id.empty() || *end != '\0' || window == 0)
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    request_failed = false;
    auto* previous = XSetErrorHandler(note_error);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return !request_failed;
}

} // namespace tavrel::test
