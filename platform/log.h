// The run log: what each run of the launcher or of orv-patch did, appended to
// "orv-launcher.log" in the installation directory, so that a player or an
// operator can read why an update failed after the window has gone. Kept small:
// when it has grown past kLogRotateBytes at the start of a run it becomes
// "orv-launcher.log.1" (replacing the older one) and a new log begins.
#pragma once

#include <string>

namespace platform {

constexpr char kLogFileName[] = "orv-launcher.log";
constexpr long kLogRotateBytes = 256 * 1024;

// Starts a run's section: rotates if needed and writes a header line with the
// program, its process id and the local time. Without a writable installation
// directory the log stays closed and every call below does nothing.
void LogBegin(const std::string& program);

// One line, prefixed with the time since LogBegin; thread-safe. Control bytes are
// escaped, so that names from a server cannot break the log's lines.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the run's section with its outcome and the time taken; closes the log.
void LogEnd(const std::string& outcome);

// Full path of the log file (for messages that point the reader at it).
std::string LogPath();

}  // namespace platform
