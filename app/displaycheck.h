// Whether the launcher can open a window at all, asked before the toolkit is
// started: without a display Qt ends the process with an abort and several lines
// about platform plugins, which tell a player nothing.
#pragma once

#include <string>

// Empty when a window can be shown (an X display answers, a Wayland display is
// named, or QT_QPA_PLATFORM names a platform that needs neither); otherwise one
// line saying why not.
std::string MissingDisplay();
