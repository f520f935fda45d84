// Trying a request again before anyone is asked: a failure that may pass on its
// own (failurewords.h's PassingFailure) is tried again after waits that double,
// each told to whoever shows the run's state; the last failure is what the caller
// gets, in words that say retries were made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "transfer/stoptoken.h"

namespace transfer {

// One wait before a retry, as the status line shows it.
struct RetryWait {
    std::string cause;  // WaitCause of the failure waited out
    int64_t secondsLeft = 0;
    int retry = 0;  // 1 for the first retry
    int of = 0;
};

// "Connection lost; trying again in 4 s (retry 2 of 3)".
std::string FormatRetryWait(const RetryWait& wait);

// The waits before each retry, in milliseconds: 2, 4 and 8 s, unless
// ORV_RETRY_WAITS_MS (comma-separated; "none" for no retries) says otherwise for
// this process.
std::vector<int64_t> DefaultRetryWaits();

// Called during a wait, once a second or so.
using RetryWaitShow = std::function<void(const RetryWait&)>;

class Retrier {
  public:
    Retrier(std::vector<int64_t> waitsMs, RetryWaitShow show, StopToken stop);

    // After a failed attempt: true when it is to be tried again (the wait is over);
    // false when `why` is final. A drop followed by refused connections is
    // remembered, so that the final reason names the drop.
    bool Again(const platform::Error& why, const std::string& what);
    // The failure to report: `last` in words that tell the retries made.
    platform::Error Final(platform::Error last) const;

  private:
    std::vector<int64_t> waits_;
    RetryWaitShow show_;
    StopToken stop_;
    int made_ = 0;
    std::optional<platform::Error> drop_;
};

// Runs `attempt` (returning an Expected or a Status) until it succeeds or fails
// for good.
template <class Attempt>
auto WithRetries(Retrier& retrier, const std::string& what, Attempt attempt)
    -> decltype(attempt()) {
    for (;;) {
        auto got = attempt();
        if (got)
            return got;
        if (!retrier.Again(got.error(), what))
            return retrier.Final(std::move(got).error());
    }
}

}  // namespace transfer
