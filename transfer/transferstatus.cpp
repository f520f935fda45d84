/*
 * Turns the numbers of a transfer into text. FormatReport builds a status line from the escaped
 * path, the sizes, the rate and the time left, using the other formatters. SpeedEstimate works out
 * a rate from a sliding window of samples, fed in order of time. The formatters keep no state
 * between calls, while an estimate needs a Reset before it serves another transfer, or the samples
 * of both would mix.
 */
#include "transfer/transferstatus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

std::string ShownName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            // Four characters and the NUL: an escape byte becomes \x1b.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace transfer {

namespace {

constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
constexpr int kLastUnit = 4;

// The unit `bytes` is shown in: the largest whose value is at least 1.
int UnitOf(double bytes) {
    int unit = 0;
    while (unit < kLastUnit && bytes >= 1024.0) {
        bytes /= 1024.0;
        ++unit;
    }
    // 1023.96 KB would print as "1024.0 KB".
    if (unit > 0 && unit < kLastUnit && bytes >= 1023.95)
        ++unit;
    return unit;
}

// The unit may be larger than the value needs: 512 KB in MB gives 0.5.
std::string InUnit(double bytes, int unit) {
    char out[32];
    if (unit == 0)
        std::snprintf(out, sizeof out, "%.0f", bytes);
    else
        std::snprintf(out, sizeof out, "%.1f", bytes / std::pow(1024.0, unit));
    return out;
}

// A path for a line: control bytes escaped (a name from the server must not drive
// a terminal or cut the text), cut at its start to `limit` bytes.
std::string ShownPath(const std::string& path, size_t limit) {
    const std::string out = ShownName(path);
    if (limit == 0 || out.size() <= limit)
        return out;
    static const std::string kEllipsis = "...";
    // Keeps the last limit - 3 bytes: a text of 20 bytes with a limit of 10 is kept from byte 13.
    // The min keeps the unsigned subtraction from wrapping for limits below 3.
    size_t from = out.size() - (limit - std::min(limit, kEllipsis.size()));
    // Skips UTF-8 continuation bytes (10xxxxxx), so the kept text does not begin inside a
    // character and may come out shorter.
    while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80)
        ++from;
    return kEllipsis + out.substr(from);
}

}  // namespace

std::string FormatSize(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    const int unit = UnitOf(b);
    return InUnit(b, unit) + " " + kUnits[unit];
}

std::string FormatSizePair(uint64_t done, uint64_t size) {
    const int unit = UnitOf(static_cast<double>(std::max(done, size)));
    return InUnit(static_cast<double>(done), unit) + " / " +
           InUnit(static_cast<double>(size), unit) + " " + kUnits[unit];
}

std::string FormatRate(double bytesPerSecond) {
    // Negated so that NaN becomes 0 as well.
    if (!(bytesPerSecond > 0))
        bytesPerSecond = 0;
    return FormatSize(static_cast<uint64_t>(std::llround(bytesPerSecond))) + "/s";
}

std::string FormatDuration(double seconds) {
    constexpr double kMax = 99.0 * 3600 + 59 * 60 + 59;
    if (!(seconds > 0))
        seconds = 0;
    // Rounded up, so that 24.2 s shows 0:25 and 0:00 appears only when nothing is left; capped
    // first, so that the cast cannot overflow.
    const long long s = static_cast<long long>(std::ceil(std::min(seconds, kMax)));
    char out[32];
    if (s >= 3600)
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(out, sizeof out, "%lld:%02lld", s / 60, s % 60);
    return out;
}

void SpeedEstimate::Reset() {
    samples_.clear();
}

void SpeedEstimate::Add(int64_t ms, uint64_t bytes) {
    if (!samples_.empty() && ms < samples_.back().first)
        ms = samples_.back().first;  // a steady clock does not go back; be sure
    // With samples 1 s apart from 0, the one at 6000 removes the one at 0, since 1000 is already
    // at the window's start; 1000 stays and the span is 5 s.
    samples_.emplace_back(ms, bytes);
    // Keep one sample at or before the window's start, so that the span covers it.
    while (samples_.size() > 2 && samples_[1].first <= ms - kWindowMs)
        samples_.pop_front();
}

std::optional<double> SpeedEstimate::Rate() const {
    if (samples_.size() < 2)
        return std::nullopt;
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    // A byte count that fell, as when a transfer starts over, gives no rate; the unsigned
    // difference would wrap.
    if (t1 - t0 < kMinSpanMs || b1 < b0)
        return std::nullopt;
    return static_cast<double>(b1 - b0) * 1000.0 / static_cast<double>(t1 - t0);
}

std::string FormatReport(const TransferReport& r, size_t pathLimit) {
    std::string line = ShownPath(r.path, pathLimit);
    if (r.phase == TransferReport::Phase::kUnpack && r.files > 0) {
        line += "  unpacking " + std::to_string(r.unpacked) + " / " + std::to_string(r.files) +
                (r.files == 1 ? " file" : " files");
        return line;
    }
    if (r.phase == TransferReport::Phase::kUnpack) {
        line +=
            "  unpacking " + std::to_string(r.entries) + (r.entries == 1 ? " entry" : " entries");
        return line;
    }
    line += "  ";
    line += r.size ? FormatSizePair(r.done, *r.size) : FormatSize(r.done);
    if (r.stalledSeconds && !r.finished)
        return line + "  stalled: nothing for " + std::to_string(*r.stalledSeconds) + " s";
    if (r.rate)
        line += "  " + FormatRate(*r.rate);
    if (r.finished) {
        line += "  done";
    } else if (r.rate && *r.rate >= 1.0 && r.size && *r.size >= r.done) {
        // The checks above rule out a rate near zero and keep the unsigned difference from
        // wrapping: 3000 bytes at 1000 a second give 0:03.
        line += "  " + FormatDuration(static_cast<double>(*r.size - r.done) / *r.rate) + " left";
    }
    return line;
}

}  // namespace transfer
