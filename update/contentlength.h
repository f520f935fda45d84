// The sizes a server announces for files it is about to be asked for, by HEAD
// requests: the space check of a run whose files no signed list sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace repair {

// The Content-Length of a HEAD of each of `urls`, over up to four kept-alive
// connections at once; nullopt for each the server does not announce (no header, a status
// other than 2xx, a server that refuses HEAD, one that cannot be reached). Stops
// asking once `budget` has passed or `cancelled` says so: the rest stay unknown.
std::vector<std::optional<uint64_t>> AnnouncedLengths(const std::vector<std::string>& urls,
                                                      std::chrono::milliseconds budget,
                                                      const std::function<bool()>& cancelled);

}  // namespace repair
