// What a repair needs to fetch parts of a patch file instead of all of it: byte
// ranges of it, asked of a fetcher the caller hands over (the update layer gives
// one over HTTP), so that repair itself knows no network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace repair {

// Bytes [first, end) of a patch file.
struct ByteSpan {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t size() const { return end - first; }
};

struct RangeAsk {
    std::string url;
    uint64_t fileSize = 0;  // the whole file's, as listed
    std::vector<ByteSpan> spans;
    // Told each span's bytes once, in order within the span; a failure ends the
    // fetch with it.
    std::function<platform::Status(uint64_t offset, const char* data, size_t size)> sink;
};

struct RangeReply {
    bool ranges = true;  // false: the server sends whole files only; nothing came
    int requests = 0;
};

using RangeFetcher = std::function<platform::Expected<RangeReply>(const RangeAsk&)>;

// How far the damaged parts of a file have come.
struct PartBytes {
    // The file; for several entries of one archive, the archive's installed path.
    std::string path;
    uint64_t done = 0, total = 0;
    bool blocks = false;  // blocks of the file; else entries fetched by themselves
    size_t files = 1;     // entries fetched together
};

}  // namespace repair
