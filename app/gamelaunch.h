// Starting the game with the launcher's own command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

// The box shown when the game could not be started; the reason goes under it.
constexpr char kGameFailedText[] = "Fail to loading game. check DirectX or install game again.";

// The game's standard output and error, in the installation directory, replaced at
// each start: a game that ends at once leaves its words there, not on a terminal
// nobody sees.
constexpr char kGameOutputFile[] = "orv-game.log";

// The launcher's argument vector as it was received, argv[0] included; the game is
// started with exactly these arguments.
void SetLauncherArguments(int argc, char** argv);
const std::vector<std::string>& LauncherArguments();

// Starts the program at `path` with the launcher's arguments, in the current
// directory and environment, without waiting for it; its output goes to
// kGameOutputFile in the current directory when that can be written. A Windows
// program (starting with "MZ") that cannot be executed directly runs through
// `wine` when `wine` is on the PATH. The process id, or why nothing could be
// started: the file is missing, it is a Windows program and Wine is not installed,
// or the system refused it.
platform::Expected<pid_t> RunGame(const std::string& path);

// Watches the game started as `pid` for up to `window`, calling `idle` between
// looks. Fails when it ended within that time with an error (a non-zero exit
// status or a signal), saying which; an exit with status 0 or a game still running
// is success.
platform::Status WatchGameStart(pid_t pid, std::chrono::milliseconds window,
                                const std::function<void()>& idle = {});

// Full path of kGameOutputFile in the current directory.
std::string GameOutputPath();

// The box for a game that ended at once with an error (`why`, from WatchGameStart):
// kGameFailedText, the cause, and the full paths of the game's output and the run
// log.
std::string GameEndedText(const platform::Error& why);

// Copies serverlist.N (N = GameConfig.nServerIndex) over serverlist.bin; a missing
// source leaves serverlist.bin as it was.
void CopyServerList();
