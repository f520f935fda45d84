/*
 * Runs HTTP GETs on one lazily made libcurl handle and turns each result into a status whose error
 * says why it failed. Begin sets the handle up and creates a Transfer, libcurl runs it here or in
 * a pool, and its callbacks feed the receiver through that Transfer. End then reads the Transfer's
 * flags, libcurl's code and the HTTP status to decide the outcome. A response is judged once,
 * either at its first body bytes or in End when none came. Begin and End must pair up around each
 * request, because End restores the handle's standing headers. The process-wide limits sit behind
 * a lock and are copied into each Transfer.
 */
#include "transfer/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/names.h"
#include "transfer/failurewords.h"
#include "transfer/httpoptions.h"
#include "transfer/ratelimit.h"
#include "transfer/transferpool.h"

namespace transfer {

namespace {

// Guards the object behind Limits(). Readers take a whole copy under it, so a request never sees
// half-changed limits.
std::mutex g_settingsLock;

// Made on first use, so that the retry waits are read from the environment once
// the program runs, not during static initialisation.
HttpLimits& Limits() {
    static HttpLimits limits;
    return limits;
}

constexpr long kReceiveBuffer = 256 * 1024;  // socket reads; blocks are cut from these
// libcurl may write up to CURL_ERROR_SIZE bytes into errorText_, which holds 256.
static_assert(CURL_ERROR_SIZE <= 256, "the error text buffer of HttpClient is too small");

// The comma-separated codings of a Content-Encoding or Transfer-Encoding value,
// lower-cased.
std::vector<std::string> Codings(const std::string& value) {
    std::vector<std::string> out;
    std::string token;
    // The index runs one past the end so that the last coding is flushed too. "gzip, Chunked"
    // gives "gzip" and "chunked"; the empty item in "gzip,,br" is dropped.
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ',') {
            if (!token.empty())
                out.push_back(token);
            token.clear();
        } else if (!platform::IsAsciiSpace(value[i])) {
            token += platform::LowerAscii(value[i]);
        }
    }
    return out;
}

// Nothing asks for an encoding (no Accept-Encoding, no TE), so libcurl hands a
// content-encoded body on as it came: compressed bytes that would be installed as
// the file. A transfer coding other than chunked is refused too: without TE a
// server may not send one, and whether libcurl undoes it unasked differs between
// its versions.
platform::Status CheckEncodings(const HttpResponse& response) {
    struct Rule {
        const char* header;
        const char* allowed;
    } const rules[] = {{"Content-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}};
    for (const Rule& rule : rules) {
        for (const std::string& value : response.Header(rule.header)) {
            for (const std::string& coding : Codings(value)) {
                // "identity" changes nothing, so it passes in both headers. "Transfer-Encoding:
                // gzip, chunked" is refused because of its first coding, even though the second is
                // allowed. The name is cut to 40 characters because the server chose its length.
                if (coding != "identity" && coding != rule.allowed)
                    return platform::Error(platform::Error::Kind::kBadData,
                                           "the server sent the body " + coding.substr(0, 40) +
                                               "-encoded, which nothing asked for");
            }
        }
    }
    return {};
}

// A redirect libcurl would not follow leaves the redirect's own status as the
// answer; what was refused, and why, says more. Null when `rc` is no such refusal.
std::optional<platform::Error> RefusedRedirect(CURL* curl, CURLcode rc, long status,
                                               const std::string& url) {
    if (status < 300 || status >= 400 ||
        (rc != CURLE_TOO_MANY_REDIRECTS && rc != CURLE_UNSUPPORTED_PROTOCOL))
        return std::nullopt;
    // libcurl owns the string it returns, so it is copied into the message below. When no pending
    // redirect target is known, the last address used is named instead.
    const char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    if (!target || !*target)
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &target);
    std::string why;
    // The scheme test looks at the address first asked for, not at the redirect's target.
    if (rc == CURLE_TOO_MANY_REDIRECTS)
        why = "more than " + std::to_string(kMaxRedirects) + " redirects";
    else if (platform::StartsWithNoCase(url, "https:"))
        why = "an https address is only ever redirected to https";
    else
        why = "only http and https addresses are followed";
    return platform::Error(
        platform::Error::Kind::kNetwork,
        "the redirect to " + std::string(target ? target : "?") + " was refused: " + why,
        static_cast<int>(rc));
}

}  // namespace

// Requests already begun keep the copy they took in Begin; the new limits reach only later ones.
void SetHttpLimits(const HttpLimits& limits) {
    std::lock_guard lock(g_settingsLock);
    Limits() = limits;
}

HttpLimits GetHttpLimits() {
    std::lock_guard lock(g_settingsLock);
    return Limits();
}

// Stays 0 while no response has been received, which End relies on to tell silence from an answer.
long HttpResponse::status() const {
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

int64_t HttpResponse::contentLength() const {
    curl_off_t announced = -1;
    curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return announced >= 0 ? static_cast<int64_t>(announced) : -1;
}

std::vector<std::string> HttpResponse::Header(const char* name) const {
    std::vector<std::string> out;
    CURL* curl = static_cast<CURL*>(curl_);
    curl_header* h = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
        return out;
    // Read before the loop, since each further lookup may overwrite the struct `h` points to. The
    // values are copied into strings for the same reason.
    const size_t amount = h->amount;
    out.emplace_back(h->value);
    for (size_t i = 1; i < amount; ++i) {
        if (curl_easy_header(curl, name, i, CURLH_HEADER, -1, &h) == CURLHE_OK)
            out.emplace_back(h->value);
    }
    return out;
}

platform::Error HttpStatusError(long status) {
    return platform::Error(platform::Error::Kind::kHttpStatus,
                           "the server answered with HTTP status " + std::to_string(status),
                           static_cast<int>(status))
        .Say(StatusWords(status));
}

namespace {
// Collects what NetworkWords needs to describe a failure. The host comes from the effective
// address, so after a redirect the server that actually failed is named. With `start` 1000 and
// 5000 body bytes, `received` is 6000, a position in the whole file rather than in this response.
RequestFacts FactsOf(void* handle, const std::string& url, uint64_t start, uint64_t bodyBytes,
                     std::optional<uint64_t> size, long status, long stallSeconds) {
    CURL* curl = static_cast<CURL*>(handle);
    RequestFacts facts;
    const char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    facts.host = HostOf(effective && *effective ? effective : url);
    double total = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total);
    facts.seconds = total;
    facts.stallSeconds = stallSeconds;
    curl_off_t connect = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect);
    facts.connected = connect > 0;
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    facts.osErrno = static_cast<int>(osErrno);
    facts.answered = status != 0;
    facts.received = start + bodyBytes;
    facts.size = size;
    return facts;
}
}  // namespace

// State of one request, shared by libcurl's callbacks and End. The handle holds its raw address
// from Begin on, so it lives on the heap and must stay alive until the transfer has ended.
struct HttpClient::Transfer {
    Transfer(CURL* c, HttpReceiver& r) : curl(c), receiver(r) {}
    ~Transfer() {
        if (extra)
            curl_slist_free_all(extra);
    }

    CURL* curl;
    HttpReceiver& receiver;
    std::string url;
    HttpLimits limits;
    curl_slist* extra = nullptr;  // this request's own headers
    // Set as judging starts, so the receiver gets OnResponse at most once per request. The next
    // three fields record why a callback stopped the transfer; libcurl's own code could not tell
    // those reasons apart.
    bool judged = false;
    bool enough = false;
    bool cancelled = false;
    std::optional<platform::Error> error;
    // Where the body stands in the whole file, for the words of a failure.
    uint64_t bodyBytes = 0;
    uint64_t start = 0;
    std::optional<uint64_t> size;

    // False ends the transfer.
    bool Take(platform::Expected<HttpReceiver::Next> next) {
        // The receiver's error is kept here because libcurl would report only a failed write.
        // kEnough also returns false, but End turns it into success.
        if (!next) {
            error = std::move(next).error();
            return false;
        }
        if (*next == HttpReceiver::Next::kEnough) {
            enough = true;
            return false;
        }
        return true;
    }

    // The extent is noted first, so a later failure can be worded with it. The encoding check
    // comes before the receiver, which therefore never sees a 2xx body it could not use as it is.
    bool Judge() {
        judged = true;
        const HttpResponse response(curl);
        const long status = response.status();
        NoteExtent(response, status);
        // An error page is the receiver's to refuse by its status, whatever its
        // encoding; only a body that might be used must come as it is.
        if (status >= 200 && status < 300) {
            if (platform::Status plain = CheckEncodings(response); !plain) {
                error = std::move(plain).error();
                return false;
            }
        }
        return Take(receiver.OnResponse(response));
    }

    // "Content-Range: bytes 1000-59999/60000" on a 206; the length on a 200.
    void NoteExtent(const HttpResponse& response, long status) {
        if (status == 206) {
            for (const std::string& value : response.Header("Content-Range")) {
                unsigned long long first = 0, last = 0, total = 0;
                if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) ==
                    3) {
                    start = first;
                    size = total;
                }
            }
        } else if (status >= 200 && status < 300 && response.contentLength() >= 0) {
            size = static_cast<uint64_t>(response.contentLength());
        }
    }

    // Judges the response at the first bytes, then passes the data on in blocks: 150000 bytes
    // become 65536, 65536 and 18928. Returning anything but `n` makes libcurl abort the transfer.
    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (!t->judged && !t->Judge())
            return CURL_WRITEFUNC_ERROR;
        for (size_t off = 0; off < n; off += kHttpBlock) {
            // The block is charged to the speed cap before delivery. That wait can be long, so it
            // polls the receiver for cancellation, and a refusal is recorded as one.
            const size_t block = std::min(kHttpBlock, n - off);
            // The run's speed cap, shared with every other transfer.
            if (!transfer::SharedLimiter().Take(block, [t] { return t->receiver.Cancelled(); })) {
                t->cancelled = true;
                return CURL_WRITEFUNC_ERROR;
            }
            if (!t->Take(t->receiver.OnBody(data + off, block)))
                return CURL_WRITEFUNC_ERROR;
            // Counts only blocks after which the receiver wants more; one answered with an error
            // or kEnough is left out.
            t->bodyBytes += block;
        }
        return n;
    }

    // A non-zero return makes libcurl abort. Cancellation is checked first, so a cancelled
    // receiver gets no further tick.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        if (t->receiver.Cancelled()) {
            t->cancelled = true;
            return 1;
        }
        t->receiver.OnTick();
        return 0;
    }
};

HttpClient::HttpClient(std::string userAgent, std::vector<std::string> headers)
    : userAgent_(std::move(userAgent)), headerLines_(std::move(headers)) {}

// Both pointers are still null when no request was ever begun.
HttpClient::~HttpClient() {
    if (headers_)
        curl_slist_free_all(static_cast<curl_slist*>(headers_));
    if (curl_)
        curl_easy_cleanup(static_cast<CURL*>(curl_));
}

platform::Status HttpClient::Get(const std::string& url, HttpReceiver& receiver,
                                 long totalSeconds) {
    return Get(url, receiver, totalSeconds, {});
}

platform::Status HttpClient::Get(const std::string& url, HttpReceiver& receiver, long totalSeconds,
                                 const std::vector<std::string>& extraHeaders) {
    // Zero seconds stays zero milliseconds, so "no total bound" survives the conversion.
    return Get(url, receiver, std::chrono::seconds(totalSeconds), extraHeaders);
}

platform::Status HttpClient::Get(const std::string& url, HttpReceiver& receiver,
                                 std::chrono::milliseconds total,
                                 const std::vector<std::string>& extraHeaders) {
    auto t = Begin(url, receiver, total, extraHeaders);
    if (!t)
        return std::move(t).error();
    CURL* curl = static_cast<CURL*>(curl_);
    // Either way this thread waits until the transfer is over, so `t` outlives the callbacks that
    // use it.
    const CURLcode rc =
        pool_ ? static_cast<CURLcode>(pool_->Perform(curl)) : curl_easy_perform(curl);
    return End(**t, static_cast<int>(rc));
}

void HttpClient::Start(const std::string& url, HttpReceiver& receiver,
                       const std::vector<std::string>& extraHeaders,
                       std::function<void(platform::Status)> done) {
    if (!pool_) {
        done(Get(url, receiver, std::chrono::milliseconds(0), extraHeaders));
        return;
    }
    auto t = Begin(url, receiver, std::chrono::milliseconds(0), extraHeaders);
    if (!t) {
        done(std::move(t).error());
        return;
    }
    // A shared_ptr keeps the closure copyable, which a captured unique_ptr would not, and holds
    // the Transfer until the request ends. End runs before `done`, so the standing headers are
    // back on the handle by then.
    pool_->Submit(curl_, [this, t = std::shared_ptr<Transfer>(std::move(*t)),
                          done = std::move(done)](int rc) { done(End(*t, rc)); });
}

// The first call creates the handle and sets what stays the same for all requests. What follows is
// set on each call, because the handle is reused and would otherwise keep the previous request's
// values.
platform::Expected<std::unique_ptr<HttpClient::Transfer>> HttpClient::Begin(
    const std::string& url, HttpReceiver& receiver, std::chrono::milliseconds total,
    const std::vector<std::string>& extraHeaders) {
    if (!curl_) {
        EnsureHttpStarted();
        CURL* curl = curl_easy_init();
        if (!curl)
            return platform::Error(platform::Error::Kind::kOutOfMemory,
                                   "the HTTP client could not be started");
        curl_ = curl;
        curl_slist* list = nullptr;
        for (const std::string& line : headerLines_)
            list = curl_slist_append(list, line.c_str());
        headers_ = list;
        ApplySharedHttpOptions(curl, list, userAgent_);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText_);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
        // libcurl calls the progress callback only when NOPROGRESS is off; without this,
        // cancellation and ticks would not work between body blocks.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    }
    CURL* curl = static_cast<CURL*>(curl_);
    auto t = std::make_unique<Transfer>(curl, receiver);
    t->url = url;
    t->limits = GetHttpLimits();
    const HttpLimits& limits = t->limits;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    // A cap the player set below the stall limit is no stall; in a pool the cap is
    // shared by as many transfers as it keeps connections.
    const uint64_t cap = transfer::SharedLimiter().Rate();
    const uint64_t sharers =
        pool_ ? static_cast<uint64_t>(transfer::TransferPool::kMaxConnections) : 1;
    // With the default 1024 and no pool, a cap of 1500 is below 2048, so the stall limit becomes
    // 750; a cap of 10000 leaves it at 1024. Half the cap leaves room for uneven speed. The floor
    // of 1 matters because libcurl takes 0 as switching the check off.
    const long lowSpeed =
        cap != 0 && cap < static_cast<uint64_t>(limits.lowSpeedBytesPerSecond) * 2 * sharers
            ? std::max(1L, static_cast<long>(cap / (2 * sharers)))
            : limits.lowSpeedBytesPerSecond;
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeed);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    // Zero means no total limit to libcurl, and also clears a bound left by an earlier request.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    ApplyHttpUrl(curl, url, pool_ != nullptr);

    // Headers of this request only: the handle goes back to the shared ones after it.
    if (!extraHeaders.empty()) {
        // Setting CURLOPT_HTTPHEADER replaces the list instead of adding to it, so the standing
        // headers are copied in ahead of the extra ones.
        curl_slist* extra = nullptr;
        for (const std::string& line : headerLines_)
            extra = curl_slist_append(extra, line.c_str());
        for (const std::string& line : extraHeaders)
            extra = curl_slist_append(extra, line.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, extra);
        t->extra = extra;
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t.get());
    // End takes any text here as the reason for the failure, so words from an earlier request must
    // not remain.
    errorText_[0] = '\0';
    return t;
}

platform::Status HttpClient::End(Transfer& t, int code) {
    const auto rc = static_cast<CURLcode>(code);
    CURL* curl = static_cast<CURL*>(curl_);
    // The shared list goes back on the handle before the extra one is freed, so the handle never
    // points at freed memory. Clearing `extra` keeps the destructor from freeing it again.
    if (t.extra) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
        curl_slist_free_all(t.extra);
        t.extra = nullptr;
    }
    // Counted before any return below, so failed and stopped requests are included; a reused
    // connection adds 0.
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;

    // An error outranks cancellation, and `enough` alone gives success. The error is moved out, so
    // this may be called only once.
    auto outcome = [&t]() -> platform::Status {
        if (t.error)
            return std::move(*t.error);
        if (t.cancelled)
            return platform::Error::Cancelled();
        return {};
    };
    // These stops came from our own callbacks, so `rc` holds only libcurl's report of the abort. A
    // receiver that had enough succeeds here despite that code.
    if (t.error || t.cancelled || t.enough)
        return outcome();
    // A response without body bytes is judged now; so is an error page that broke
    // off, whose status says more than the break.
    const long status = HttpResponse(curl).status();
    const std::string& url = t.url;
    if (!t.judged) {
        if (auto refused = RefusedRedirect(curl, rc, status, url))
            return std::move(*refused);
    }
    // A 204 that ended well is judged here, and so is a 404 that broke off before its body. A 200
    // that broke off before its body is not: it falls through to the network failure below.
    if (!t.judged && status != 0 && (rc == CURLE_OK || status < 200 || status >= 300)) {
        // False can also mean kEnough, which `outcome` reports as success.
        if (!t.Judge())
            return outcome();
    }
    auto facts = [&] {
        return FactsOf(curl, url, t.start, t.bodyBytes, t.size, status, t.limits.lowSpeedSeconds);
    };
    // libcurl's detailed text is preferred; its general phrase for the code fills in when the
    // buffer is empty.
    if (rc != CURLE_OK)
        return platform::Error(platform::Error::Kind::kNetwork,
                               errorText_[0] ? errorText_ : curl_easy_strerror(rc),
                               static_cast<int>(rc))
            .Say(NetworkWords(rc, facts()));
    // A success code without a status is no answer, so it fails with the words used for an empty
    // reply.
    if (status == 0)
        return platform::Error(platform::Error::Kind::kNetwork, "the server sent no response")
            .Say(NetworkWords(CURLE_GOT_NOTHING, facts()));
    return {};
}

}  // namespace transfer
