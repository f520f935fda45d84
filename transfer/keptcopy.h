// The last accepted copy of a small file the launcher fetches at every start (the
// manifest, the signed list) with the validators its server sent, so that the next
// start can ask "changed since?" and take a 304 instead of the whole body.
//
// One file in the installation per copy, hidden from the game (".orv-" names),
// replaced whole (atomically):
//
//   orv-kept-copy 1
//   url URL                 percent-encoded, as the signed list encodes names
//   etag TAG | -            as the server sent it, percent-encoded (weak tags too)
//   last-modified DATE | -  percent-encoded
//   whole 1 | 0             0: the body went on beyond the bytes kept
//   size N
//   sha256 HEX              of the bytes
//   <N bytes>
//
// A copy that is missing, damaged or kept for another URL is no copy: the file is
// then fetched without validators, as a server that sends none always has it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace transfer {

class HttpResponse;

constexpr char kKeptManifestFile[] = ".orv-kept-update1.htm";
constexpr char kKeptListFile[] = ".orv-kept-update1.sig";
// Larger than anything kept (the list is at most 4 MiB).
constexpr size_t kMaxKeptFile = (4 << 20) + 4096;

struct Validators {
    std::string etag;
    std::string lastModified;

    bool empty() const { return etag.empty() && lastModified.empty(); }

    // A value goes back into a request header: printable ASCII only, so that no
    // server can put a line break (another header) into the next request.
    static bool Sendable(std::string_view value);

    // The final response's ETag and Last-Modified; a header given twice, or one
    // that could not be sent back as it is, is left out. None for a file changed
    // in the second the response was made: its time cannot tell it from a change
    // later in that second, and nginx's ETag is made of that time and the size
    // (an equal-sized list signed again at once would get the same tag).
    static Validators FromResponse(const HttpResponse& response);

    std::vector<std::string> RequestHeaders() const;
};

struct KeptCopy {
    std::string url;
    Validators validators;
    bool whole = true;
    std::string bytes;
};

std::string FormatKeptCopy(const KeptCopy& copy);
platform::Expected<KeptCopy> ParseKeptCopy(std::string_view text);

// The copy kept in `file` for `url`, when there is a sound one with validators.
std::optional<KeptCopy> LoadKeptCopy(const char* file, const std::string& url);

platform::Status StoreKeptCopy(const char* file, const KeptCopy& copy);

// A copy that may be wrong goes: the next fetch asks without validators.
void ForgetKeptCopy(const char* file);

}  // namespace transfer
