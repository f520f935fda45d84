// Fetching some byte ranges of a listed file: several in one request where the
// server answers with multipart/byteranges, one a request where it answers only
// one (as many CDNs do), every byte handed on once and in order within its range,
// with the retries of any download. The caller checks what the bytes are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "transfer/byteranges.h"
#include "transfer/httpclient.h"
#include "transfer/progresssink.h"
#include "transfer/stoptoken.h"

namespace transfer {

// Ranges asked in one request at most: the header stays short, and a server that
// limits them (nginx's max_ranges) is rarely set lower.
constexpr size_t kMaxRangesPerRequest = 16;

struct RangeRequest {
    std::string url;
    uint64_t fileSize = 0;  // the whole file's, as listed: another one is refused
    // What to fetch, within the file; adjacent and overlapping ranges are merged.
    std::vector<ByteRange> ranges;
    // Told each range's bytes once, in order within the range (over several calls,
    // perhaps several requests); a failure ends the fetch with it.
    ByterangesReader::Sink sink;
    // A server that ignores Range answers with the whole file. With `wholeToo` its
    // bytes are handed on as the range [0, fileSize); without, the fetch ends there.
    bool wholeToo = false;
    ProgressSink* progress = nullptr;  // the bytes of the asked ranges
    StopToken stop;
};

enum class RangeAnswer {
    kRanges,    // every asked byte came in ranges
    kWhole,     // the server sent the whole file, handed on whole (wholeToo)
    kNoRanges,  // the server sends whole files only: nothing was handed on
};

struct RangeOutcome {
    RangeAnswer answer = RangeAnswer::kRanges;
    int requests = 0;
    uint64_t bytes = 0;  // handed on
};

// What the fetches of one downloader learn of its server.
struct RangeMemo {
    bool oneRangePerRequest = false;  // a multi-range request got one range back
    bool noRanges = false;            // a range request got the whole file back
};

// Fetches `request.ranges` over `client`. Fails with why: the server could not be
// reached or broke off after the retries, answered with a status (a 416 says the
// file is shorter than listed: kNotPublished), sent a file of another size
// (kNotPublished) or not the ranges asked for, or the sink refused.
platform::Expected<RangeOutcome> FetchRanges(HttpClient& client, RangeMemo& memo,
                                             const RangeRequest& request);

}  // namespace transfer
