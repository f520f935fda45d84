// Whole small files by their plain paths: the one read with a size limit, the one
// loop that writes all of a buffer, and the one atomic replacement, all through
// the file operations that the fault tests replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The file's bytes; refused when it is larger than `limit` (so that a stray huge
// file is not read into memory) or not a regular file (a FIFO never blocks the
// read). A missing file fails with ENOENT.
Expected<std::string> ReadWholeFile(const std::string& path, uint64_t limit);

// Writes every byte of `bytes` to `fd`, going on after short writes; `what` names
// the file in the error.
Status WriteAll(int fd, std::string_view bytes, const std::string& what);

// Replaces (or creates) `path` so that readers only see the old or the whole new
// bytes: a temporary beside it with `mode`, synced, renamed over it, the directory
// synced. Names are taken as written (no case matching).
Status ReplaceFile(const std::string& path, std::string_view bytes, int mode = 0644);

// True when the installation's file `name` (matched without regard to case, as
// AtomicFile does) is a regular file that holds exactly `bytes`; it has then been
// synced, so that it stands as a replacement by them would. False otherwise, and
// on any failure: the caller replaces it. A settings file saved again unchanged so
// costs no new file and none of a replacement's journal commits.
bool HoldsAlready(std::string_view name, std::string_view bytes);

// Creates `path`, which must not exist yet (EEXIST otherwise: nothing is ever
// replaced), with `mode` less the umask, all of `bytes` in it, synced. A file that
// could not be written whole is removed again.
Status CreateNewFile(const std::string& path, std::string_view bytes, int mode);

// Creates the directories of `path` up to its last '/', as written.
Status MakeParents(const std::string& path);

}  // namespace platform
