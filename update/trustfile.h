// Whole-file reads and atomic replacement for the publisher's small files (keys,
// lists, history), by plain paths: these live in an operator's folder, not in an
// installation, so no case-insensitive resolution.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace trust {

// The file's bytes; refused when it is larger than `limit` (so that a stray huge
// file is not read into memory) or not a regular file.
platform::Expected<std::string> ReadFileBytes(const std::string& path, uint64_t limit);

// Replaces (or creates) `path` so that readers only see the old or the whole new
// bytes: a temporary beside it, synced, renamed over it, the directory synced.
platform::Status ReplaceFile(const std::string& path, std::string_view bytes, int mode = 0644);

}  // namespace trust
