// The requests a start waits for (the manifest, the signed list): their tries and
// the waits between them share one limit (HttpLimits::manifestSeconds), so that a
// silent server is told within it, and the wait shows in the status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/retry.h"

namespace transfer {

struct HttpLimits;

// A status line's text, for the one who shows it.
using StatusLine = std::function<void(const std::string&)>;

// One try's limit: shorter tries, not a longer wait.
std::chrono::milliseconds StartAttemptLimit(const HttpLimits& limits);

// A start's request, tried again while its failure may pass; each try bounded by
// StartAttemptLimit, each wait shown on `status` (if any).
class StartWait {
  public:
    StartWait(std::string url, StatusLine status);

    std::chrono::milliseconds attemptLimit() const { return limit_; }
    Retrier& retrier() { return retrier_; }

    // From a receiver's OnTick while nothing has answered: "Connecting to HOST... 5 s",
    // the seconds counted over every try.
    void Tick();

  private:
    StatusLine status_;
    std::string host_;
    std::chrono::milliseconds limit_;
    Retrier retrier_;
    int64_t sinceMs_;
    int64_t shown_ = -1;
};

}  // namespace transfer
