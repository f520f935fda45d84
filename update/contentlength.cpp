#include "update/contentlength.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

#include "platform/ascii.h"
#include "platform/installdir.h"
#include "update/httpclient.h"

namespace repair {
namespace {

// A HEAD has no body: a server that answers none at all within this is no help.
constexpr long kHeadSeconds = 10;
// As many as the downloads keep open.
constexpr size_t kHeadConnections = 4;

bool IsHttps(const std::string& url) {
    static constexpr char kScheme[] = "https:";
    if (url.size() < sizeof kScheme - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
        if (platform::LowerAscii(url[i]) != kScheme[i])
            return false;
    }
    return true;
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A HEAD in flight ends as soon as the run is cancelled (the window closing).
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return *cancelled && (*cancelled)() ? 1 : 0;
}

// HEADs of urls[first], urls[first + stride], ... on one kept-alive connection,
// each length into the same place of `out` (no other thread writes there).
void HeadEvery(const std::vector<std::string>& urls, size_t first, size_t stride,
               std::chrono::steady_clock::time_point until, const std::function<bool()>& cancelled,
               std::vector<std::optional<uint64_t>>& out) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return;
    // As the downloads ask, so that a cache or a server that answers by the
    // request's headers announces the length the download will get.
    curl_slist* headers = nullptr;
    for (const char* line : {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"})
        headers = curl_slist_append(headers, line);
    const std::string agent = platform::ProgramBaseName();
    const HttpLimits limits = GetHttpLimits();
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(limits.connectSeconds, kHeadSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHeadSeconds);

    for (size_t i = first; i < urls.size(); i += stride) {
        if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= until)
            break;
        curl_easy_setopt(curl, CURLOPT_URL, urls[i].c_str());
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                         IsHttps(urls[i]) ? "https" : "http,https");
        const CURLcode rc = curl_easy_perform(curl);
        // A server that cannot be reached answers no later HEAD either.
        if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
            rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_OPERATION_TIMEDOUT ||
            rc == CURLE_ABORTED_BY_CALLBACK)
            break;
        if (rc != CURLE_OK)
            continue;
        long status = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (status >= 200 && status < 300 && length >= 0)
            out[i] = static_cast<uint64_t>(length);
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
}

}  // namespace

std::vector<std::optional<uint64_t>> AnnouncedLengths(const std::vector<std::string>& urls,
                                                      std::chrono::milliseconds budget,
                                                      const std::function<bool()>& cancelled) {
    std::vector<std::optional<uint64_t>> out(urls.size());
    if (urls.empty())
        return out;
    EnsureHttpStarted();
    // One round trip per file, one after another, would hold a run of many small
    // files for seconds on a distant server: as many connections as downloads use.
    const auto until = std::chrono::steady_clock::now() + budget;
    const size_t lanes = std::min<size_t>(kHeadConnections, urls.size());
    std::vector<std::thread> threads;
    for (size_t lane = 1; lane < lanes; ++lane)
        threads.emplace_back([&, lane] { HeadEvery(urls, lane, lanes, until, cancelled, out); });
    HeadEvery(urls, 0, lanes, until, cancelled, out);
    for (std::thread& t : threads)
        t.join();
    return out;
}

}  // namespace repair
