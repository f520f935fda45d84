// A failed request in a player's words, one sentence per cause, for the line under
// a box's first line. libcurl's own text stays the error's cause, for the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace transfer {

// What is known of a request when it fails.
struct RequestFacts {
    std::string host;
    double seconds = 0;      // from the start of the request to its failure
    long stallSeconds = 0;   // how long a transfer may stay below the speed limit
    bool connected = false;  // a connection was made
    bool answered = false;   // the response's headers came
    int osErrno = 0;         // the socket's errno, when the connection failed
    // Bytes of the file that were there when it failed, a resumed request's start
    // included, and the whole file's size when the response gave it.
    uint64_t received = 0;
    std::optional<uint64_t> size;
};

// The host of an address, for a sentence ("cdn.example.net", "[::1]").
std::string HostOf(const std::string& url);

// The sentence for a failure of libcurl (`curlCode`, a CURLcode).
std::string NetworkWords(int curlCode, const RequestFacts& facts);
// The sentence for an HTTP status that is no file.
std::string StatusWords(long status);

// True when the failure may pass on its own: the connection dropped, stalled or
// was refused, nothing answered, or the server answered with a 5xx, 408 or 429.
// A refused answer (another 4xx, a web page, an encoding), bytes other than the
// listed ones, a refused redirect or certificate, a local failure or a cancel are
// the same the next time.
bool PassingFailure(const platform::Error& why);
// True when bytes had arrived before the connection dropped or stalled.
bool DroppedMidway(const platform::Error& why);
// True when no connection could be made at all (refused, unreachable, no host).
bool NoConnection(const platform::Error& why);

// The status line's few words for a failure waited out: "Connection lost",
// "No answer", "Connection refused", "Server error".
std::string WaitCause(const platform::Error& why);

}  // namespace transfer
