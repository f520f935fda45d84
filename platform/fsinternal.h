// Pieces shared by the file-system layer's sources; not for other modules.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// ResolveName; `exists` tells whether the whole name was found (false when it
// surely was not). `last`, when given, receives the lstat() of the last component
// when it was found under the spelling asked for (then *lastFilled is true).
std::string Resolve(std::string_view name, std::string_view base, bool& exists,
                    struct stat* last = nullptr, bool* lastFilled = nullptr);

// Answers a case-insensitive lookup of `comp` in `dir` from a kept listing of
// the directory: 1 found (in `found`), 0 not there, -1 no listing to answer from
// (the caller scans the directory itself).
int CachedFindNoCase(const std::string& dir, std::string_view comp, std::string& found);

// False only in benchmarks that measure what durability costs (testhooks.h): every
// sync is then skipped.
bool DurabilityEnabled();
void SetDurability(bool enabled);

// Directory part of a path, "." when it has none.
std::string DirOf(const std::string& path);

// fsync of a directory, so that renames and new entries in it last. A directory
// removed since is no failure: nothing of it is left to keep.
Status SyncDirectory(const std::string& dir);

// A name for a new temporary file beside `resolved_target`, never used before by
// this process nor by any other live one: ".NAME.PID-N.orv-part", with NAME cut
// to fit the file system's limit.
std::string NewTempName(const std::string& resolved_target);

// Removes from `dir` the temporary files of runs that have ended, the first time
// this process writes into `dir` while it holds the installation lock (again after
// each new acquisition). Temporaries of live processes are left alone.
void ClearStaleTemporariesOnce(const std::string& dir);

// Whether this process holds an installation lock now, and a number that changes
// whenever this process takes the lock afresh or lets it go.
bool InstallLockHeldHere(unsigned& generation);

}  // namespace platform
