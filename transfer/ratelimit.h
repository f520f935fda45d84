// One download speed cap for the whole process: a token bucket that every transfer
// takes its bytes from, so that the sum of all transfers keeps to the cap however
// many run at once (libcurl's own limit holds per transfer only). K, M and G are
// 1024-based, as curl's --limit-rate reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace transfer {

// "2M", "500K", "1.5M", "1048576" (bytes per second); "0" is no cap. A trailing
// "B", "/s" or "B/s" is allowed ("512KB/s").
platform::Expected<uint64_t> ParseRate(std::string_view text);
// The shortest text ParseRate reads back to `bytesPerSecond` ("2M", "512K", "1000").
std::string RateText(uint64_t bytesPerSecond);

class RateLimiter {
  public:
    using Clock = std::function<int64_t()>;  // microseconds, steady
    using Sleep = std::function<void(int64_t micros)>;

    // The longest single sleep: a cancel, or a new cap, is seen within it.
    static constexpr int64_t kStepMicros = 50'000;
    // What may pass at once after a pause, in time at the cap's speed.
    static constexpr int64_t kBurstMicros = 50'000;

    explicit RateLimiter(Clock clock = {}, Sleep sleep = {});

    // 0: no cap. Takes effect at once, for transfers already waiting too.
    void SetRate(uint64_t bytesPerSecond);
    uint64_t Rate() const { return rate_.load(); }

    // Lets `bytes` pass, waiting as long as the cap asks in steps of at most
    // kStepMicros. False when `cancelled` said so meanwhile.
    bool Take(size_t bytes, const std::function<bool()>& cancelled = {});

  private:
    void Refill(int64_t now);

    Clock clock_;
    Sleep sleep_;
    std::atomic<uint64_t> rate_{0};
    std::mutex lock_;
    double tokens_ = 0;  // bytes that may pass now; negative: owed by waiting transfers
    int64_t last_ = 0;
};

// The process's cap, which every HTTP transfer obeys.
RateLimiter& SharedLimiter();

}  // namespace transfer
