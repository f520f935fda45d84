/*
 * Prepares libcurl and its easy handles in two steps: options fixed for a handle's life, then
 * those that depend on each request's URL. The authorities' file is shared by the process under a
 * lock and read as a handle is set up, so a later change does not reach handles already prepared.
 */
#include "transfer/httpoptions.h"

#include <mutex>

#include "platform/names.h"

namespace transfer {
namespace {

std::mutex g_caLock;
std::string g_caFile;  // "" : the system's authorities

}  // namespace

void EnsureHttpStarted() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl keeps the `headers` pointer without copying the list, so the caller must keep the list
// until the handle's transfers are over; the strings are copied.
void ApplySharedHttpOptions(CURL* curl, curl_slist* headers, const std::string& userAgent) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    std::lock_guard lock(g_caLock);
    if (!g_caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, g_caFile.c_str());
}

void ApplyHttpUrl(CURL* curl, const std::string& url, bool inPool) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const bool https = platform::StartsWithNoCase(url, "https:");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    // A pooled URL starting "HTTPS:" gets HTTP/2 and the wait; a pooled "http:" one gets neither.
    const bool multiplex = inPool && https;
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     static_cast<long>(multiplex ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, multiplex ? 1L : 0L);
}

void SetHttpCaFile(const std::string& path) {
    std::lock_guard lock(g_caLock);
    g_caFile = path;
}

}  // namespace transfer
