// File-system services for everything that lives in the installation directory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomicfile.h"
#include "platform/durablebatch.h"
#include "platform/error.h"
#include "platform/names.h"
// The older test hooks are still reached through this header by tests elsewhere.

namespace platform {

// Opens a regular file by its resolved name, with fopen()'s modes. Always binary
// underneath; text reading goes through TextGets so that CR LF and LF both end a
// line. Anything else under the name (a directory, a FIFO, a device) is refused
// without waiting on it: the open never blocks.
Expected<FILE*> OpenRegularFile(std::string_view name, const char* mode);

// OpenRegularFile with the C library's way of failing: nullptr and errno (EISDIR
// for a directory, EINVAL for any other file that is not a regular one).
FILE* OpenFile(std::string_view name, const char* mode);

// The whole of a small file (OpenFile's rules), or nullopt when it cannot be
// opened. Reading stops once more than `limit` bytes are in: a longer result says
// the file is too large, without reading all of it.
std::optional<std::string> ReadSmallFile(std::string_view name, size_t limit);

// fgets() with the text-mode view of line ends: a CR LF pair reads as one LF.
// Reads at most size - 1 bytes; returns nullptr at end of file with nothing read.
char* TextGets(char* buf, int size, FILE* f);

// Adds the owner's write permission; a missing file is not an error.
bool MakeWritable(std::string_view name);

// Creates every missing directory of a relative path (resolving case on the way).
Status MakeDirectories(std::string_view dir);
bool MakeDirs(std::string_view dir);  // MakeDirectories with errno

}  // namespace platform
