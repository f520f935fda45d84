// Starting the game with the launcher's own command line.
#pragma once

#include <string>
#include <vector>

// The launcher's argument vector as it was received, argv[0] included; the game is
// started with exactly these arguments.
void SetLauncherArguments(int argc, char** argv);
const std::vector<std::string>& LauncherArguments();

// Starts the program at `path` with the launcher's arguments, in the current
// directory and environment, without waiting for it. A Windows program (starting
// with "MZ") that cannot be executed directly runs through `wine` when `wine` is
// on the PATH. False when nothing could be started.
bool RunGame(const std::string& path);

// Copies serverlist.N (N = GameConfig.nServerIndex) over serverlist.bin; a missing
// source leaves serverlist.bin as it was.
void CopyServerList();
