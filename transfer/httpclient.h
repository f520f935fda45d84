// The launcher's HTTP client: one libcurl handle with the options every request
// shares (HTTP/1.1, or HTTP/2 over https in a pool, redirects, proxies from the environment,
// the time and speed limits), the judgement of a response that no caller may
// skip, and failures that keep their reason. The manifest fetch and the file
// downloader are its two users.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "transfer/retry.h"

namespace transfer {

class TransferPool;

// Limits on every request. A transfer whose average speed stays below
// lowSpeedBytesPerSecond for lowSpeedSeconds fails: a server that trickles a byte
// now and then would otherwise hold the update for ever.
struct HttpLimits {
    long connectSeconds = 30;
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 60;
    // The whole manifest fetch, connecting included, retries and their waits too:
    // the window waits for it at start-up.
    long manifestSeconds = 60;
    // Waits before each retry of a failure that may pass (retry.h).
    std::vector<int64_t> retryWaitMs = DefaultRetryWaits();
};

// Apply to requests started from now on. Tests shorten them.
void SetHttpLimits(const HttpLimits& limits);
HttpLimits GetHttpLimits();

// The body is handed on in pieces of at most this many bytes. Large pieces keep the
// writes few: a write per kilobyte cost the receiver more CPU than hashing the bytes.
constexpr size_t kHttpBlock = 64 * 1024;

// The final response of a request (after redirects), once its headers are in.
class HttpResponse {
  public:
    explicit HttpResponse(void* curl) : curl_(curl) {}
    long status() const;
    // The announced Content-Length; -1 when there is none.
    int64_t contentLength() const;
    // Every value of the header `name`, in order; empty when it is absent.
    std::vector<std::string> Header(const char* name) const;

  private:
    void* curl_;
};

// What a request does with its response.
class HttpReceiver {
  public:
    enum class Next { kMore, kEnough };  // kEnough: stop, the request succeeded

    virtual ~HttpReceiver() = default;
    // The final response's status and headers, before any of its body (also for a
    // response without one). An error ends the request with it.
    virtual platform::Expected<Next> OnResponse(const HttpResponse& response) = 0;
    // The next piece of the body, at most kHttpBlock bytes.
    virtual platform::Expected<Next> OnBody(const char* data, size_t size) = 0;
    // Asked now and then while the transfer runs; true ends it as cancelled.
    virtual bool Cancelled() const { return false; }
    // Told now and then while the transfer runs, about once a second when nothing
    // comes (a status line that waits shows it).
    virtual void OnTick() {}
};

class HttpClient {
  public:
    // `headers`: request headers beside Host and User-Agent ("Name: value").
    explicit HttpClient(std::string userAgent, std::vector<std::string> headers = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GETs `url`. A connection stays open for the next request to the same server.
    // `totalSeconds` bounds the whole request (0: only the speed limit does). A
    // successful (2xx) response whose body comes in an encoding nobody asked for is
    // refused before the receiver sees it: its bytes are not the file.
    platform::Status Get(const std::string& url, HttpReceiver& receiver, long totalSeconds = 0);
    // The same with `extraHeaders` ("Range: bytes=N-") sent on this request only.
    platform::Status Get(const std::string& url, HttpReceiver& receiver, long totalSeconds,
                         const std::vector<std::string>& extraHeaders);
    // The same bounded in milliseconds (attempts that share one limit).
    platform::Status Get(const std::string& url, HttpReceiver& receiver,
                         std::chrono::milliseconds total,
                         const std::vector<std::string>& extraHeaders);

    // The same, without waiting (the total bound is none): `done` gets what Get would
    // return, on the pool's thread, once the request has ended (on this thread, at
    // once, without a pool). The client and the receiver must outlive it, and no
    // other request may use the client meanwhile.
    void Start(const std::string& url, HttpReceiver& receiver,
               const std::vector<std::string>& extraHeaders,
               std::function<void(platform::Status)> done);

    // New connections opened by this client so far.
    long ConnectionsOpened() const { return connects_; }

    // Requests from now on run in `pool` (nullptr: on the calling thread, over this
    // client's own connection), sharing its connections with other clients: over
    // https they may then multiplex on one HTTP/2 connection. The receiver's
    // callbacks run on the pool's thread while Get waits.
    void UsePool(transfer::TransferPool* pool) { pool_ = pool; }

  private:
    struct Transfer;
    // A request set up on the handle, and what it came to once it ended.
    platform::Expected<std::unique_ptr<Transfer>> Begin(
        const std::string& url, HttpReceiver& receiver, std::chrono::milliseconds total,
        const std::vector<std::string>& extraHeaders);
    platform::Status End(Transfer& t, int rc);

    void* curl_ = nullptr;
    void* headers_ = nullptr;
    char errorText_[256] = {};  // libcurl's own words on the last failure
    std::string userAgent_;
    std::vector<std::string> headerLines_;
    long connects_ = 0;
    TransferPool* pool_ = nullptr;
};

// "the server answered with HTTP status 404".
platform::Error HttpStatusError(long status);

}  // namespace transfer
