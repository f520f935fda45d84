/*
 * Adds up received bytes and the gaps between arrivals under one mutex, so that transfers on
 * several threads can feed one meter whose rate leaves idle time out.
 */
#include "transfer/throughput.h"

namespace transfer {

void Throughput::Add(uint64_t bytes, Clock::time_point now) {
    std::lock_guard lock(lock_);
    if (last_ && now > *last_ && now - *last_ <= kIdleGap)
        busy_ += now - *last_;
    // last_ only moves forward, so a call with an older time adds its bytes but no busy time.
    if (!last_ || now > *last_)
        last_ = now;
    bytes_ += bytes;
}

uint64_t Throughput::Bytes() const {
    std::lock_guard lock(lock_);
    return bytes_;
}

std::optional<uint64_t> Throughput::Rate() const {
    std::lock_guard lock(lock_);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_).count();
    if (ms < 1000)
        return std::nullopt;
    return bytes_ * 1000 / static_cast<uint64_t>(ms);
}

Throughput& ProcessThroughput() {
    static auto* meter = new Throughput;  // fed until the very end of the process
    return *meter;
}

}  // namespace transfer
