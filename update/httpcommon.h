// libcurl settings shared by the manifest fetch and the downloader.
#pragma once

#include <curl/curl.h>

// HTTP/1.1 over http or https only (TLS verified), redirects followed, proxies
// from the environment, and the connect and stall limits of SetHttpTimeouts.
void ApplyCommonHttpOptions(CURL* curl);

// Sets the URL of the next transfer. A transfer that starts over https may only be
// redirected to https: a plain-http hop would let anyone on the path supply the file.
void SetTransferUrl(CURL* curl, const char* url);

// Runs curl_global_init once for the process.
void EnsureCurlGlobalInit();
