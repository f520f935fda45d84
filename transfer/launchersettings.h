// The launcher's own settings, kept in the installation directory beside the game's
// files but in a file the game never reads (Config.bin stays the game's 32 bytes):
//
//     ; ORV launcher settings (the game does not read this file)
//     DownloadSpeedLimit=2M
//
// Lines it does not know are kept as they are when the file is written again.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace transfer {

constexpr char kLauncherSettingsFile[] = "orv-launcher.ini";
constexpr char kSpeedLimitKey[] = "DownloadSpeedLimit";

struct LauncherSettings {
    uint64_t downloadLimit = 0;  // bytes per second; 0: no cap
};

// Reads the file from the current directory (the installation directory). A missing
// file gives the defaults; one that cannot be read, or a value that is not a speed,
// gives why (with the line's number).
platform::Expected<LauncherSettings> LoadLauncherSettings();

// Writes the settings atomically, keeping every other line of the file.
platform::Status SaveLauncherSettings(const LauncherSettings& settings);

// Reads the file and puts its cap on the shared limiter; the launcher does this at
// start. A file that cannot be used leaves no cap and is logged.
void ApplyLauncherSettings();

}  // namespace transfer
