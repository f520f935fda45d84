// How fast this process has received bodies so far: every transfer's bytes and the
// time during which any of them arrived, so that a later step can keep well below
// the speed the line gave (the pre-load of the next update takes half of what the
// update measured). Time without bytes (unpacking, a wait before a retry, a stall)
// does not count.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace transfer {

class Throughput {
  public:
    using Clock = std::chrono::steady_clock;
    // A pause longer than this between two pieces is not counted as time the line
    // was busy.
    static constexpr std::chrono::milliseconds kIdleGap{1000};

    // `bytes` of a body arrived at `now`.
    void Add(uint64_t bytes, Clock::time_point now = Clock::now());

    uint64_t Bytes() const;
    // Bytes per second over the busy time; none before a second of it has passed.
    std::optional<uint64_t> Rate() const;

  private:
    mutable std::mutex lock_;
    uint64_t bytes_ = 0;
    Clock::duration busy_{};
    std::optional<Clock::time_point> last_;
};

// The process's meter, which every HTTP transfer feeds.
Throughput& ProcessThroughput();

}  // namespace transfer
