// Finding and closing another program's top-level window by its title (X11).
#pragma once

#include <string>

namespace x11win {

// The X11 id of a top-level window whose title is exactly `title` (byte for byte,
// _NET_WM_NAME or WM_NAME), or 0. Without an X display nothing is found.
unsigned long FindTopLevelWindow(const std::string& title);

// Asks the window to close (WM_DELETE_WINDOW) and flushes the request to the
// server. False when there is no display or the window is gone.
bool CloseTopLevelWindow(unsigned long window);

}  // namespace x11win
