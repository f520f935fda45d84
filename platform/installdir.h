// Where the launcher lives.
#pragma once

#include <string>

namespace platform {

// Full path of the running executable (readlink of /proc/self/exe), or, when an
// installation directory has been set, that directory joined with the executable's
// own file name.
std::string ModuleFileName();

// Directory of ModuleFileName(), without a trailing separator.
std::string InstallDirectory();

// Makes every later ModuleFileName()/InstallDirectory() answer for `dir` instead
// (tools that work on another installation, tests). Empty restores the default.
void SetInstallDirOverride(const std::string& dir);

// The executable's file name without directory and extension (user agent, etc.).
std::string ProgramBaseName();

}  // namespace platform
