// The process's measure of its downloads' speed, and what the pre-load makes of
// it: half of it as a cap of its own, none after less than 8 MB.
#include "transfer/throughput.h"

#include <gtest/gtest.h>

#include <vector>

#include "update/preloadrun.h"
#include "update/preloadwords.h"

namespace {

using Clock = transfer::Throughput::Clock;
using std::chrono::milliseconds;

struct Piece {
    int atMs;
    uint64_t bytes;
};

TEST(ThroughputTest, CountsOnlyTheTimeBytesArrive) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        uint64_t bytes;
        std::optional<uint64_t> rate;
    };
    const Case cases[] = {
        // 1 MB every 100 ms for 2 s: 10 MB/s.
        {"a steady stream",
         [] {
             std::vector<Piece> p;
             for (int i = 0; i <= 20; ++i)
                 p.push_back({i * 100, 1 << 20});
             return p;
         }(),
         21u << 20, (21u << 20) / 2},
        // The same in two halves with 5 s of unpacking between: still 10 MB/s.
        {"a pause between two files",
         [] {
             std::vector<Piece> p;
             for (int i = 0; i <= 10; ++i)
                 p.push_back({i * 100, 1 << 20});
             for (int i = 0; i <= 10; ++i)
                 p.push_back({6000 + i * 100, 1 << 20});
             return p;
         }(),
         22u << 20, (22u << 20) / 2},
        {"less than a second of it", {{0, 1 << 20}, {500, 1 << 20}}, 2u << 20, std::nullopt},
        {"nothing", {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfer::Throughput meter;
        const Clock::time_point t0{};
        for (const Piece& p : c.pieces)
            meter.Add(p.bytes, t0 + milliseconds(p.atMs));
        EXPECT_EQ(meter.Bytes(), c.bytes);
        EXPECT_EQ(meter.Rate(), c.rate);
    }
}

// The process's own meter: ctest runs each test in a process of its own, where it
// starts empty.
TEST(ThroughputTest, ThePreloadsOwnCapIsHalfWhatTheUpdateMeasured) {
    transfer::Throughput& meter = transfer::ProcessThroughput();
    if (meter.Bytes() != 0)
        GTEST_SKIP() << "other tests of this process have downloaded";
    EXPECT_EQ(update::DefaultPreloadCap(), 0u) << "nothing measured";
    const Clock::time_point t0{};
    // 6 MB in 3 s: under 8 MB, no cap of its own.
    for (int i = 0; i <= 6; ++i)
        meter.Add(1 << 20, t0 + milliseconds(i * 500));
    EXPECT_EQ(update::DefaultPreloadCap(), 0u);
    // 12 MB in 6 s: half of 2 MB/s.
    for (int i = 7; i <= 12; ++i)
        meter.Add(1 << 20, t0 + milliseconds(i * 500));
    EXPECT_EQ(meter.Rate(), (13u << 20) / 6);
    EXPECT_EQ(update::DefaultPreloadCap(), (13u << 20) / 12);
}

TEST(PreloadWordsTest, MegabytesOfWhatCameAndOfTheWhole) {
    EXPECT_EQ(update::PreloadStatusText(120u << 20, 800u << 20),
              "Pre-loading the next update: 120 / 800 MB");
    // What came rounded down, the whole rounded up: never "800 / 800" before the end.
    EXPECT_EQ(update::PreloadStatusText((800u << 20) - 1, (800u << 20) - 1),
              "Pre-loading the next update: 799 / 800 MB");
    EXPECT_EQ(update::PreloadStatusText(0, 300 * 1024), "Pre-loading the next update: 0 / 1 MB");
    EXPECT_EQ(update::PreloadPausedText(5u << 20, 9u << 20), "Pre-loading paused: 5 / 9 MB");
    EXPECT_EQ(update::PreloadDoneText((3u << 20) + 1), "The next update is pre-loaded (4 MB).");
}

}  // namespace
