// The shared speed cap: rates as people write them, and a bucket that holds the sum
// of every transfer to the cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transfer/ratelimit.h"

namespace {

using namespace transfer;

TEST(RateText, ParsesWhatPeopleWrite) {
    struct {
        const char* text;
        uint64_t rate;
    } const good[] = {
        {"0", 0},
        {"1048576", 1048576},
        {"500K", 500 * 1024},
        {"500k", 500 * 1024},
        {"2M", 2 * 1024 * 1024},
        {"1.5M", 1536 * 1024},
        {"1G", 1024ull * 1024 * 1024},
        {"512KB/s", 512 * 1024},
        {" 2M ", 2 * 1024 * 1024},
        {"100B", 100},
    };
    for (const auto& c : good) {
        auto rate = ParseRate(c.text);
        ASSERT_TRUE(rate) << c.text << ": " << rate.error().Message();
        EXPECT_EQ(*rate, c.rate) << c.text;
    }
    for (const char* bad :
         {"", "M", "-1M", "2X", "2MM", "1.5", "1.M", "fast", "99999999999G", "2 M", "0x10", "B"}) {
        auto rate = ParseRate(bad);
        ASSERT_FALSE(rate) << bad;
        EXPECT_NE(rate.error().Message().find("e.g. 2M"), std::string::npos) << bad;
    }
}

TEST(RateText, WritesTheShortestTextThatReadsBack) {
    for (uint64_t rate : {0ull, 1000ull, 1024ull, 512ull * 1024, 2ull << 20, 5ull << 20,
                          1536ull * 1024, 3ull << 30, 1234567ull}) {
        auto back = ParseRate(RateText(rate));
        ASSERT_TRUE(back) << RateText(rate);
        EXPECT_EQ(*back, rate) << RateText(rate);
    }
    EXPECT_EQ(RateText(2ull << 20), "2M");
    EXPECT_EQ(RateText(512 * 1024), "512K");
    EXPECT_EQ(RateText(1000), "1000");
}

// A clock that only the limiter's sleeps move.
struct FakeTime {
    int64_t now = 0;
    std::vector<int64_t> sleeps;
    RateLimiter Make() {
        return RateLimiter([this] { return now; },
                           [this](int64_t us) {
                               sleeps.push_back(us);
                               now += us;
                           });
    }
};

TEST(RateLimiter, HoldsTheCapOverTimeAndSleepsInShortSteps) {
    FakeTime t;
    RateLimiter limiter = t.Make();
    // No cap: nothing waits.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(limiter.Take(1024));
    EXPECT_TRUE(t.sleeps.empty());

    limiter.SetRate(200 * 1024);
    const int64_t start = t.now;
    for (int i = 0; i < 4 * 1024; ++i)  // 4 MB in blocks of 1 KB
        ASSERT_TRUE(limiter.Take(1024));
    const double seconds = (t.now - start) / 1e6;
    // 4096 KB at 200 KB/s: 20.48 s, less at most the burst (50 ms at the cap).
    EXPECT_NEAR(seconds, 20.48, 0.06);
    for (int64_t s : t.sleeps)
        EXPECT_LE(s, RateLimiter::kStepMicros);

    // A large piece waits its whole share, in steps.
    t.sleeps.clear();
    ASSERT_TRUE(limiter.Take(1024 * 1024));
    ASSERT_GE(t.sleeps.size(), 100u);
    EXPECT_LE(*std::max_element(t.sleeps.begin(), t.sleeps.end()), RateLimiter::kStepMicros);
}

TEST(RateLimiter, AnIdlePauseEarnsOnlyAShortBurst) {
    FakeTime t;
    RateLimiter limiter = t.Make();
    limiter.SetRate(100 * 1024);
    t.now += 60'000'000;  // a minute without transfers
    const int64_t start = t.now;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(limiter.Take(1024));
    // 100 KB at 100 KB/s, less a 50 ms burst.
    EXPECT_NEAR((t.now - start) / 1e6, 0.95, 0.02);
}

TEST(RateLimiter, CancelAndANewCapEndTheWait) {
    FakeTime t;
    RateLimiter limiter = t.Make();
    limiter.SetRate(1024);
    int asked = 0;
    EXPECT_FALSE(limiter.Take(1024 * 1024, [&] { return ++asked >= 3; }));
    EXPECT_EQ(asked, 3);
    EXPECT_LE(t.now, 3 * RateLimiter::kStepMicros);

    // The player lifts the cap while a transfer waits.
    FakeTime u;
    RateLimiter lifted([&u] { return u.now; },
                       [&](int64_t us) {
                           u.now += us;
                           if (u.now >= 200'000)
                               lifted.SetRate(0);
                       });
    lifted.SetRate(1024);
    EXPECT_TRUE(lifted.Take(1024 * 1024));
    EXPECT_LE(u.now, 200'000 + RateLimiter::kStepMicros);

    // A higher cap shortens it.
    FakeTime v;
    RateLimiter raised([&v] { return v.now; },
                       [&](int64_t us) {
                           v.now += us;
                           if (v.now >= 1'000'000 && raised.Rate() == 1024)
                               raised.SetRate(1024 * 1024);
                       });
    raised.SetRate(1024);
    EXPECT_TRUE(raised.Take(1024 * 1024));
    EXPECT_LE(v.now, 3'000'000);
}

// Several transfers at once share the one cap: their sum keeps to it.
TEST(RateLimiter, ThreadsShareOneCap) {
    RateLimiter limiter;
    constexpr uint64_t kRate = 1024 * 1024;
    limiter.SetRate(kRate);
    constexpr int kThreads = 4;
    constexpr int kBlocks = 256;  // 256 KB each, 1 MB together
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int b = 0; b < kBlocks; ++b)
                limiter.Take(1024);
        });
    for (auto& th : threads)
        th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each alone would pass in a quarter of a second; together they owe a second,
    // less the burst. (Only the lower bound: a busy machine may take longer.)
    EXPECT_GE(seconds, 0.9);
}

}  // namespace
