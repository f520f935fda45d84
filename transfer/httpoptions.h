// The libcurl options every request of the launcher is made with, for the users of
// an easy handle of their own beside HttpClient (the space check's HEADs), so that
// a server, a cache or a proxy sees every request asked the same way.
#pragma once

#include <curl/curl.h>

#include <string>

namespace transfer {

// Redirects a request follows at most.
constexpr long kMaxRedirects = 10;

// Starts libcurl once for the process (every client and pool does it first).
void EnsureHttpStarted();

// The certificate authorities https servers are checked against: a PEM file, or ""
// for the system's own (the default). Tests trust their own local server this way.
void SetHttpCaFile(const std::string& path);

// Request headers, user agent, http and https only, redirects (at most 10), no
// signals, and the authorities of SetHttpCaFile, fixed for the handle's life:
// libcurl has no way back to its built-in default once another file has been set.
void ApplySharedHttpOptions(CURL* curl, curl_slist* headers, const std::string& userAgent);

// The URL of the next request, where it may be redirected (one that starts over https
// only to https: a plain-http hop would let anyone on the path supply the file) and
// its HTTP version. A request `inPool` (one of several in a multi handle) over https
// shares one HTTP/2 connection when the server offers it, waiting for it rather than
// opening more. HTTP/2 without TLS (h2c) broke with parallel transfers in the libcurl
// we ship with: plain http, and a request on its own, stay HTTP/1.1.
void ApplyHttpUrl(CURL* curl, const std::string& url, bool inPool);

}  // namespace transfer
