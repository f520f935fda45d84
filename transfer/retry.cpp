/*
 * Decides whether failed work is tried again, and waits before it is. Again is asked after a
 * failure: it uses up the next wait of the list, sleeps on the calling thread while showing the
 * time left, and says whether to go on. Final words the last error, using the retries counted in
 * made_ and an earlier drop kept in drop_.
 */
#include "transfer/retry.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/log.h"
#include "transfer/failurewords.h"

namespace transfer {

std::string FormatRetryWait(const RetryWait& wait) {
    return wait.cause + "; trying again in " + std::to_string(wait.secondsLeft) + " s (retry " +
           std::to_string(wait.retry) + " of " + std::to_string(wait.of) + ")";
}

std::vector<int64_t> DefaultRetryWaits() {
    const char* set = std::getenv("ORV_RETRY_WAITS_MS");
    if (!set)
        return {2000, 4000, 8000};
    std::vector<int64_t> waits;
    if (std::strcmp(set, "none") == 0)
        return waits;
    // Stops at the first entry that is negative or no number and keeps those before it:
    // "500,1000,x" gives two waits, 500 and 1000.
    for (const char* p = set; *p;) {
        char* end = nullptr;
        const long long ms = std::strtoll(p, &end, 10);
        if (end == p || ms < 0)
            break;
        waits.push_back(ms);
        p = *end == ',' ? end + 1 : end;
    }
    return waits;
}

Retrier::Retrier(std::vector<int64_t> waitsMs, RetryWaitShow show, StopToken stop)
    : waits_(std::move(waitsMs)), show_(std::move(show)), stop_(std::move(stop)) {}

bool Retrier::Again(const platform::Error& why, const std::string& what) {
    // Done before the check for retries left, so that Final knows of the last failure too. A drop
    // is kept through later failures to connect.
    if (DroppedMidway(why))
        drop_ = why;
    else if (!NoConnection(why))
        drop_.reset();  // the drop is no longer what went wrong last
    if (made_ >= static_cast<int>(waits_.size()) || !PassingFailure(why) || stop_.Stopped())
        return false;
    const int64_t waitMs = waits_[static_cast<size_t>(made_)];
    ++made_;
    platform::Log("%s: %s; trying again in %lld ms (retry %d of %zu)", what.c_str(),
                  why.Message().c_str(), static_cast<long long>(waitMs), made_, waits_.size());
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(waitMs);
    int64_t shown = -1;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            break;
        // Rounded up to whole seconds: 1999 ms left shows 2, 1000 ms shows 1.
        const int64_t left =
            (std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 999) /
            1000;
        if (left != shown && show_) {
            shown = left;
            show_({WaitCause(why), left, made_, static_cast<int>(waits_.size())});
        }
        if (stop_.Stopped())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !stop_.Stopped();
}

platform::Error Retrier::Final(platform::Error last) const {
    if (made_ == 0 || last.IsCancelled())
        return last;
    const std::string retries = std::to_string(made_) + (made_ == 1 ? " retry" : " retries");
    // The drop stays the error reported, and the failure to reconnect is added to its words, as in
    // "(drop); then (last), after 3 retries".
    if (drop_ && NoConnection(last)) {
        platform::Log("after the drop: %s", last.Message().c_str());
        platform::Error drop = *drop_;
        const std::string then = last.words().empty() ? last.cause() : last.words();
        return std::move(drop).Say(drop_->words() + "; then " + then + ", after " + retries);
    }
    if (!last.words().empty()) {
        const std::string words = last.words() + ", after " + retries;
        return std::move(last).Say(words);
    }
    return last;
}

}  // namespace transfer
