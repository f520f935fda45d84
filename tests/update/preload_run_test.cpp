// The pre-load run as the window starts it, in this process: its own cap while no
// download speed limit is set, the limit instead when one is, and its figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "publish/preloadset.h"
#include "publish/publishset.h"
#include "publish/secretkey.h"
#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"
#include "transfer/partstore.h"
#include "transfer/ratelimit.h"
#include "trust/publisherkey.h"
#include "update/preloadrun.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times a real pre-load against a local nginx to show which rate governs it. The fixture signs a
// served set at version 10095, announces 10096 with one large file, and gives the installation the
// matching public key. Each timed run then fetches that file from scratch and hands back its
// seconds for the test to compare with the size divided by the rate.
constexpr size_t kComing = 768 * 1024;

class PreloadRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transfer::SharedLimiter().SetRate(0);
        served_.Write("update1.htm", "10050\n10095 sound_a.txt\n");
        served_.Write("sound_a.txt", "a\n");
        served_.Write("data_coming.bin", std::string(kComing, 'c'));
        next_.Write("update1.htm", "10050\n10095 sound_a.txt\n10096 data_coming.bin\n");
        auto key = publish::GenerateSecretKey();
        ASSERT_TRUE(key);
        auto pub = publish::PublicKeyOf(*key);
        ASSERT_TRUE(pub);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        ASSERT_TRUE(
            publish::SignServedSet(served_.path(), *key, now, now + 86400).problems.empty());
        // The coming manifest stays in next_, so the served one still ends at 10095 while the file
        // for 10096 already lies beside it.
        const publish::PreloadOutcome announced = publish::PreloadComingSet(
            served_.path(), next_.File("update1.htm"), *key, now, now + 86400, {});
        ASSERT_TRUE(announced.problems.empty());
        inst_.Write("publisher.pub", trust::FormatPublicKey(*pub));
    }
    // The limiter is shared across the process, so a rate left set would slow later tests.
    void TearDown() override { transfer::SharedLimiter().SetRate(0); }

    // One pre-load with `ownCap`; its seconds.
    double Preload(uint64_t ownCap) {
        // What an earlier run left is removed, or a second call could have less to fetch and its
        // time would prove nothing.
        fs::remove_all(inst_.File(transfer::kPartsDirName));
        fs::remove(inst_.File("orv-launcher.pre"));
        reports_.clear();
        update::PreloadRequest request;
        request.baseUrl = nginx_.Url("/");
        request.installedVersion = 10095;
        request.ownCap = ownCap;
        request.progress = [this](uint64_t done, uint64_t total) {
            reports_.push_back({done, total});
        };
        const auto start = Clock::now();
        const update::PreloadResult result = update::RunPreload(request);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void.
        EXPECT_EQ(result.end, update::PreloadEnd::kDone) << result.text;
        EXPECT_EQ(result.done, kComing);
        EXPECT_EQ(result.total, kComing);
        return seconds;
    }

    testing_support::ScratchInstallDir inst_;
    update_test::ScratchDir served_, next_;
    // Declared after served_, whose path it takes: members are built in order of declaration.
    update_test::ServerProcess nginx_{"nginx", served_.path()};
    std::vector<std::pair<uint64_t, uint64_t>> reports_;
};

TEST_F(PreloadRunTest, ItsOwnCapHoldsWithoutALimitAndGivesWayToOne) {
    // 768 KB at 256 KB/s: three seconds, less what may pass at once.
    const double capped = Preload(256 * 1024);
    EXPECT_GE(capped, 2.5);
    // Fatal, because back() below needs a report to exist.
    ASSERT_GE(reports_.size(), 3u);
    for (size_t i = 1; i < reports_.size(); ++i) {
        EXPECT_GE(reports_[i].first, reports_[i - 1].first);
        EXPECT_EQ(reports_[i].second, kComing);
    }
    EXPECT_EQ(reports_.back().first, kComing);

    // The player's limit holds instead: 4 MB/s, where the own cap would take 12 s.
    transfer::SharedLimiter().SetRate(4 << 20);
    // 768 KB at 4 MB/s is about 0.19 s, so 4 s leaves ample slack yet stays far below 12.
    EXPECT_LT(Preload(64 * 1024), 4.0);
}

}  // namespace
