// What the pre-load of the next update says to a player, in one place (plain
// English; the window, its menu and orv-patch take their texts from here).
#pragma once

#include <cstdint>
#include <string>

namespace update {

// The window's menu entries while a pre-load runs, and once it is paused.
constexpr char kPausePreloadText[] = "Pause pre-loading";
constexpr char kResumePreloadText[] = "Resume pre-loading";

// "Pre-loading the next update: 120 / 800 MB" (1 MB = 1024 KB; what has arrived
// rounded down, the whole rounded up).
std::string PreloadStatusText(uint64_t done, uint64_t total);
// "Pre-loading paused: 120 / 800 MB".
std::string PreloadPausedText(uint64_t done, uint64_t total);

// Why a pre-load ended, for orv-patch and the log.
std::string PreloadDoneText(uint64_t total);  // "The next update is pre-loaded (800 MB)."
constexpr char kPreloadNothingText[] = "No next update is announced.";
constexpr char kPreloadHaveVersionText[] = "This installation has the announced update already.";
constexpr char kPreloadNoKeyText[] =
    "Nothing is pre-loaded: no publisher key is trusted (publisher.pub).";
constexpr char kPreloadBusyText[] = "Another pre-load of this game is running.";
constexpr char kPreloadTakenOverText[] =
    "Pre-loading stopped: an update of this game has started. It goes on next time.";
constexpr char kPreloadStoppedText[] = "Pre-loading stopped. It goes on next time.";
constexpr char kPreloadRefusedText[] = "The pre-load list is refused; nothing from it is used.";
constexpr char kPreloadNoRoomText[] =
    "Not enough disk space to pre-load the next update and still install it.";
constexpr char kPreloadFailedText[] = "Pre-loading stopped: a download failed.";

}  // namespace update
