// Pieces shared by the file-system layer's sources; not for other modules.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// ResolveName; `exists` tells whether the whole name was found (false when it
// surely was not).
std::string Resolve(std::string_view name, std::string_view base, bool& exists);

// Answers a case-insensitive lookup of `comp` in `dir` from a kept listing of
// the directory: 1 found (in `found`), 0 not there, -1 no listing to answer from
// (the caller scans the directory itself).
int CachedFindNoCase(const std::string& dir, std::string_view comp, std::string& found);

}  // namespace platform
