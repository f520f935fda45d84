// The sizes a server announces for files it is about to be asked for, by HEAD
// requests: the space check of a run whose files no signed list sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace transfer {

// HEADs in flight at once. A HEAD carries no body, so more of them than the four
// downloads cost the server little, and each is a round trip the run waits for
// before its first download.
constexpr size_t kHeadConnections = 16;

// The Content-Length of a HEAD of each of `urls`, up to kHeadConnections at once over
// kept-alive connections (over https, streams of one HTTP/2 connection where the server
// offers it); nullopt for each the server does not announce (no header, a status other
// than 2xx, a server that refuses HEAD, one that cannot be reached). Stops asking once
// `budget` has passed or `cancelled` says so: the rest stay unknown.
std::vector<std::optional<uint64_t>> AnnouncedLengths(const std::vector<std::string>& urls,
                                                      std::chrono::milliseconds budget,
                                                      const std::function<bool()>& cancelled);

}  // namespace transfer
