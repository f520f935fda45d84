/*
 * Decides from three environment variables, and in the end by a trial connection to the X server,
 * whether a window can open, and words the reason if not.
 */
#include "app/displaycheck.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string MissingDisplay() {
    const std::string platform = Env("QT_QPA_PLATFORM");
    // offscreen, minimal, vnc, eglfs, ...: Qt draws without a display server.
    if (!platform.empty() && platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0)
        return {};
    // A named Wayland display is enough without connecting to it, unless QT_QPA_PLATFORM starts
    // with xcb, which needs an X server.
    if (!Env("WAYLAND_DISPLAY").empty() && platform.rfind("xcb", 0) != 0)
        return {};
    const std::string display = Env("DISPLAY");
    if (display.empty())
        return "no display: DISPLAY and WAYLAND_DISPLAY are not set; start the launcher from a "
               "desktop session";
    if (Display* dpy = XOpenDisplay(display.c_str())) {
        XCloseDisplay(dpy);
        return {};
    }
    return "cannot open display " + display + "; start the launcher from a desktop session";
}
