/*
 * Reads and writes speeds as text and holds transfers to a speed. Take first charges its bytes to
 * a balance shared by all callers of the limiter, then sleeps until time has paid the debt off, so
 * transfers running at once slow each other down and their sum keeps to the rate. lock_ guards the
 * balance and the time it was last brought up to date; it is released for the sleep, so others can
 * charge meanwhile.
 */
#include "transfer/ratelimit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/ascii.h"

namespace transfer {

namespace {

int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMicros(int64_t micros) {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

platform::Error BadRate(std::string_view text, const char* why) {
    return platform::Error(platform::Error::Kind::kBadData,
                           "\"" + std::string(text.substr(0, 40)) + "\" is no speed (" + why +
                               "; e.g. 2M, 500K or a number of bytes)");
}

}  // namespace

platform::Expected<uint64_t> ParseRate(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && platform::IsAsciiSpace(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && platform::IsAsciiSpace(t.back()))
        t.remove_suffix(1);
    // The "/s" has to go before the B: "512KB/s" shrinks to "512KB" and then to "512K".
    for (std::string_view tail : {"/s", "/S"}) {
        if (t.size() > tail.size() && t.substr(t.size() - tail.size()) == tail)
            t.remove_suffix(tail.size());
    }
    if (t.size() > 1 && (t.back() == 'B' || t.back() == 'b') && !platform::IsAsciiDigit(t[0]))
        return BadRate(text, "it does not start with a number");
    if (t.size() > 1 && (t.back() == 'B' || t.back() == 'b'))
        t.remove_suffix(1);

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < t.size() && platform::IsAsciiDigit(t[i]); ++i) {
        // Checked before the step: at most 2^50, times 10 plus 9, stays far below 2^64.
        if (whole > (UINT64_C(1) << 50))
            return BadRate(text, "it is too large");
        whole = whole * 10 + static_cast<uint64_t>(t[i] - '0');
    }
    if (i == 0)
        return BadRate(text, "it does not start with a number");
    double fraction = 0;
    if (i < t.size() && t[i] == '.') {
        double scale = 0.1;
        size_t digits = 0;
        for (++i; i < t.size() && platform::IsAsciiDigit(t[i]); ++i, ++digits, scale /= 10)
            fraction += scale * (t[i] - '0');
        if (digits == 0)
            return BadRate(text, "no digits after the point");
    }
    int shift = 0;
    if (i < t.size()) {
        switch (platform::LowerAscii(t[i])) {
            case 'k':
                shift = 10;
                break;
            case 'm':
                shift = 20;
                break;
            case 'g':
                shift = 30;
                break;
            default:
                return BadRate(text, "unknown unit");
        }
        ++i;
    }
    if (i != t.size())
        return BadRate(text, "unexpected text after the number");
    if (shift == 0 && fraction != 0)
        return BadRate(text, "a number of bytes has no fraction");
    // Keeps the shifted value within 2^60: with G, whole may be 2^30 at most.
    if (whole > (UINT64_C(1) << (60 - shift)))
        return BadRate(text, "it is too large");
    // For "1.5M", 1 << 20 is 1048576, and 0.5 * 1048576 adds 524288: 1572864.
    return (whole << shift) + static_cast<uint64_t>(std::llround(fraction * (1 << shift)));
}

std::string RateText(uint64_t bytesPerSecond) {
    // Zero divides by each unit and would come out as "0G" below.
    if (bytesPerSecond == 0)
        return "0";
    for (auto [shift, unit] : {std::pair{30, 'G'}, {20, 'M'}, {10, 'K'}}) {
        const uint64_t size = UINT64_C(1) << shift;
        if (bytesPerSecond % size == 0)
            return std::to_string(bytesPerSecond / size) + unit;
    }
    return std::to_string(bytesPerSecond);
}

RateLimiter::RateLimiter(Clock clock, Sleep sleep)
    : clock_(clock ? std::move(clock) : Clock(SteadyMicros)),
      sleep_(sleep ? std::move(sleep) : Sleep(SleepMicros)) {}

void RateLimiter::SetRate(uint64_t bytesPerSecond) {
    std::lock_guard lock(lock_);
    const int64_t now = clock_();
    // Credits the time up to now at the old rate, so it must come before the new one is stored.
    Refill(now);
    rate_ = bytesPerSecond;
    // A debt owed at the old speed is paid at the new one; no cap owes nothing.
    if (bytesPerSecond == 0)
        tokens_ = 0;
    last_ = now;
}

void RateLimiter::Refill(int64_t now) {
    const uint64_t rate = rate_.load();
    // Time without a cap earns no tokens; last_ still moves on, and never back.
    if (rate == 0 || now <= last_) {
        last_ = std::max(last_, now);
        return;
    }
    // At 1M the bucket holds about 52428 bytes; at 1000 bytes a second, 50 ms are worth just 50,
    // and the floor of 1024 applies.
    const double burst = std::max(static_cast<double>(rate) * kBurstMicros / 1e6, 1024.0);
    tokens_ = std::min(burst, tokens_ + static_cast<double>(rate) * (now - last_) / 1e6);
    last_ = now;
}

// With an empty bucket at 1M, taking 1048576 bytes leaves a debt of one second, slept off in about
// 20 steps of 50 ms. A cancelled call leaves its bytes charged.
bool RateLimiter::Take(size_t bytes, const std::function<bool()>& cancelled) {
    if (rate_.load() == 0)
        return true;
    {
        std::lock_guard lock(lock_);
        Refill(clock_());
        tokens_ -= static_cast<double>(bytes);
    }
    for (;;) {
        int64_t wait = 0;
        {
            std::lock_guard lock(lock_);
            const uint64_t rate = rate_.load();
            if (rate == 0)
                return true;
            Refill(clock_());
            if (tokens_ >= 0)
                return true;
            wait = static_cast<int64_t>(std::ceil(-tokens_ * 1e6 / static_cast<double>(rate)));
        }
        if (cancelled && cancelled())
            return false;
        // Each step ends in a fresh look at the rate and the balance, as SetRate or another caller
        // may have changed them.
        sleep_(std::clamp<int64_t>(wait, 1, kStepMicros));
    }
}

RateLimiter& SharedLimiter() {
    static RateLimiter limiter;
    return limiter;
}

}  // namespace transfer
