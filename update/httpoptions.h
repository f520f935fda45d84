// The libcurl options every request of the launcher is made with, for the users of
// an easy handle of their own beside HttpClient (the space check's HEADs), so that
// a server, a cache or a proxy sees every request asked the same way.
#pragma once

#include <curl/curl.h>

#include <string>

// Request headers, user agent, http and https only, redirects (at most 10), no
// signals, and the authorities of SetHttpCaFile, fixed for the handle's life:
// libcurl has no way back to its built-in default once another file has been set.
void ApplySharedHttpOptions(CURL* curl, curl_slist* headers, const std::string& userAgent);

// The URL of the next request and where it may be redirected: one that starts over
// https only to https, since a plain-http hop would let anyone on the path supply
// the file. True when it is https.
bool ApplyHttpUrl(CURL* curl, const std::string& url);
