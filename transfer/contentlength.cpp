#include "transfer/contentlength.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/installdir.h"
#include "transfer/httpclient.h"
#include "transfer/httpoptions.h"

namespace transfer {
namespace {

// A HEAD has no body: a server that answers none at all within this is no help.
constexpr long kHeadSeconds = 10;

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A HEAD in flight ends as soon as the run is cancelled (the window closing).
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return *cancelled && (*cancelled)() ? 1 : 0;
}

// A server that cannot be reached answers no later HEAD either.
bool Unreachable(CURLcode rc) {
    return rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
           rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_OPERATION_TIMEDOUT ||
           rc == CURLE_ABORTED_BY_CALLBACK;
}

// The easy handles and the multi handle of one round of HEADs; a handle is reused
// for the next URL once its HEAD is done.
class HeadRound {
  public:
    HeadRound(size_t lanes, const std::function<bool()>& cancelled) {
        multi_ = curl_multi_init();
        // As the downloads ask, so that a cache or a server that answers by the
        // request's headers announces the length the download will get.
        for (const char* line : {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"})
            headers_ = curl_slist_append(headers_, line);
        if (!multi_ || !headers_)
            return;
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(lanes));
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(lanes));
        const HttpLimits limits = GetHttpLimits();
        for (size_t i = 0; i < lanes; ++i) {
            CURL* curl = curl_easy_init();
            if (!curl)
                break;
            handles_.push_back(curl);
            idle_.push_back(curl);
            ApplySharedHttpOptions(curl, headers_, platform::ProgramBaseName());
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                             std::min(limits.connectSeconds, kHeadSeconds));
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHeadSeconds);
        }
    }
    ~HeadRound() {
        for (CURL* curl : handles_) {
            if (multi_)
                curl_multi_remove_handle(multi_, curl);
            curl_easy_cleanup(curl);
        }
        if (multi_)
            curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }
    HeadRound(const HeadRound&) = delete;
    HeadRound& operator=(const HeadRound&) = delete;

    bool HasIdle() const { return multi_ && !idle_.empty(); }
    bool Busy() const { return idle_.size() < handles_.size(); }

    bool Start(const std::string& url, size_t index) {
        CURL* curl = idle_.back();
        // Over https the HEADs may share one HTTP/2 connection as streams.
        ApplyHttpUrl(curl, url, true);
        curl_easy_setopt(curl, CURLOPT_PRIVATE, reinterpret_cast<void*>(index));
        if (curl_multi_add_handle(multi_, curl) != CURLM_OK)
            return false;
        idle_.pop_back();
        return true;
    }

    // Runs the HEADs in flight for a while; each that ended is judged into `out`.
    // False once the server proved unreachable.
    bool Step(std::vector<std::optional<uint64_t>>& out) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK)
            return false;
        bool reachable = true;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL* curl = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            void* index = nullptr;
            curl_easy_getinfo(curl, CURLINFO_PRIVATE, &index);
            long status = 0;
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            curl_multi_remove_handle(multi_, curl);
            idle_.push_back(curl);
            if (Unreachable(rc))
                reachable = false;
            else if (rc == CURLE_OK && status >= 200 && status < 300 && length >= 0)
                out[reinterpret_cast<size_t>(index)] = static_cast<uint64_t>(length);
        }
        return reachable;
    }

    void Wait(int milliseconds) { curl_multi_poll(multi_, nullptr, 0, milliseconds, nullptr); }

  private:
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::vector<CURL*> handles_;
    std::vector<CURL*> idle_;
};

}  // namespace

std::vector<std::optional<uint64_t>> AnnouncedLengths(const std::vector<std::string>& urls,
                                                      std::chrono::milliseconds budget,
                                                      const std::function<bool()>& cancelled) {
    std::vector<std::optional<uint64_t>> out(urls.size());
    if (urls.empty())
        return out;
    EnsureHttpStarted();
    // One round trip per file, one after another, would hold a run of many small
    // files for seconds on a distant server: many at once.
    const auto until = std::chrono::steady_clock::now() + budget;
    HeadRound round(std::min(kHeadConnections, urls.size()), cancelled);
    size_t next = 0;
    bool asking = true;
    for (;;) {
        if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= until)
            break;  // the HEADs in flight are dropped with the round
        while (asking && next < urls.size() && round.HasIdle()) {
            if (!round.Start(urls[next], next))
                asking = false;
            ++next;
        }
        if (!round.Busy())
            break;
        if (!round.Step(out))
            asking = false;
        if (round.Busy())
            round.Wait(50);
    }
    return out;
}

}  // namespace transfer
