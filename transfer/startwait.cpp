/*
 * Splits one time budget over the tries of a starting request, and reports each wait and the
 * seconds spent connecting on a status line, if there is one.
 */
#include "transfer/startwait.h"

#include <algorithm>
#include <numeric>

#include "transfer/failurewords.h"
#include "transfer/httpclient.h"

namespace transfer {

namespace {
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

std::chrono::milliseconds StartAttemptLimit(const HttpLimits& limits) {
    const int64_t waited =
        std::accumulate(limits.retryWaitMs.begin(), limits.retryWaitMs.end(), int64_t{0});
    // One try more than there are waits: waits of 2, 4 and 8 s under a 30 s limit leave (30000 -
    // 14000) / 4 = 4000 ms a try.
    const int64_t tries = static_cast<int64_t>(limits.retryWaitMs.size()) + 1;
    return std::chrono::milliseconds(
        std::max<int64_t>(500, (limits.manifestSeconds * 1000 - waited) / tries));
}

// The retrier's callback holds `this`, so the object must stay where it was built.
StartWait::StartWait(std::string url, StatusLine status)
    : status_(std::move(status)),
      host_(HostOf(url)),
      limit_(StartAttemptLimit(GetHttpLimits())),
      retrier_(GetHttpLimits().retryWaitMs,
               [this](const RetryWait& wait) {
                   if (status_)
                       status_(FormatRetryWait(wait));
               },
               {}),
      sinceMs_(NowMs()) {}

void StartWait::Tick() {
    if (!status_)
        return;
    const int64_t seconds = (NowMs() - sinceMs_) / 1000;
    // Ticks within one second repeat nothing; shown_ starts at -1, so 0 s is shown too.
    if (seconds == shown_)
        return;
    shown_ = seconds;
    status_("Connecting to " + host_ + "\xE2\x80\xA6 " + std::to_string(seconds) + " s");
}

}  // namespace transfer
