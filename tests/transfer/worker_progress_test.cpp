// The worker's progress in numbers against nginx: with the signed list's sizes the
// overall bar follows the run's bytes, a slow download's status line gives its
// numbers after the design's text, and unpacking gives the entry count and then the
// count of files unpacked.
#include <gtest/gtest.h>

#include <regex>

#include "tests/update/workerfixture.h"
#include "transfer/ratelimit.h"
#include "transfer/transferstatus.h"
#include "trust/sha256.h"
#include "update/signedfetch.h"

namespace {

using namespace worker_test;

class WorkerProgressTest : public WorkerTest {
  protected:
    void TearDown() override {
        set.list.reset();
        transfer::SharedLimiter().SetRate(0);
        WorkerTest::TearDown();
    }
    // Serves `data` as `name` and lists it.
    void Publish(const std::string& name, const std::string& data) {
        root->Write(name, data);
        trust::ListedFile f;
        f.name = name;
        f.size = data.size();
        f.sha256 = *trust::HashBytes(data);
        list.files.push_back(f);
    }
    trust::SignedList list;
};

TEST_F(WorkerProgressTest, BarFollowsBytesAndTheStatusLineGivesNumbers) {
    Publish("data_big.bin", Pattern(240 * 1024));
    Publish("data_small.bin", Pattern(16 * 1024));
    set.list = list;
    // 256 KB at 96 KB/s: the first file alone takes 2.5 s.
    transfer::SharedLimiter().SetRate(96 * 1024);

    Run({{10095, "data_big.bin"}, {10096, "data_small.bin"}}, 10096);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(dir.Read("data/big.bin"), Pattern(240 * 1024));

    EXPECT_EQ(window.CallsStartingWith("range"), std::vector<std::string>{"range 1001 0 100"});
    const std::vector<int> total = window.Positions(kIdProgTotal);
    ASSERT_GE(total.size(), 10u);
    EXPECT_TRUE(std::is_sorted(total.begin(), total.end()));
    // By bytes the bar takes many positions on the way (by count it would take two).
    EXPECT_EQ(total.front(), 0);
    EXPECT_EQ(total.back(), 100);
    EXPECT_GT(std::count_if(total.begin(), total.end(), [](int p) { return p > 0 && p < 90; }), 5);

    const std::vector<std::string> status = window.CallsStartingWith("status");
    ASSERT_GE(status.size(), 3u);
    EXPECT_EQ(status[0], "status Downloading file (data_big.bin)");
    const std::regex line(R"(status data/big\.bin  \d+\.\d / 240\.0 KB  \d+\.\d KB/s  0:0\d left)");
    size_t numbers = 0;
    for (const std::string& s : status)
        numbers += std::regex_match(s, line);
    EXPECT_GE(numbers, 1u) << status[1];
    EXPECT_EQ(status.back(), "status Version 10.96");
}

// An archive on its own (nothing fetched ahead of the worker): its download outlasts
// the worker's text, then unpacking gives the entry count and the files unpacked.
TEST_F(WorkerProgressTest, UnpackingGivesTheEntriesThenTheFilesUnpacked) {
    root->Zip("data_pack.zip",
              {{"p_1.txt", "one"}, {"p_2.txt", "two"}, {"p_3.bin", Pattern(160 * 1024), true}});
    std::ifstream zip(root->path() + "/data_pack.zip", std::ios::binary);
    Publish("data_pack.zip", std::string(std::istreambuf_iterator<char>(zip), {}));
    set.list = list;
    // 160 KB at 96 KB/s: 1.7 s, longer than the worker's text is held.
    transfer::SharedLimiter().SetRate(96 * 1024);

    Run({{10096, "data_pack.zip"}}, 10096);
    ASSERT_TRUE(Finished());
    const std::vector<std::string> status = window.CallsStartingWith("status");
    EXPECT_EQ(status.front(), "status Downloading file (data_pack.zip)");
    const auto unpack =
        std::find(status.begin(), status.end(), "status data/pack.zip  unpacking 3 entries");
    ASSERT_NE(unpack, status.end()) << ::testing::PrintToString(status);
    // Then the count of files unpacked, up to all of them.
    EXPECT_NE(std::find(unpack, status.end(), "status data/pack.zip  unpacking 3 / 3 files"),
              status.end());
    EXPECT_EQ(status.back(), "status Version 10.96");
}

TEST_F(WorkerProgressTest, WithoutTheListTheBarCountsFiles) {
    root->Write("data_one.bin", Pattern(1000));
    root->Write("data_two.bin", Pattern(1000));
    Run({{10095, "data_one.bin"}, {10096, "data_two.bin"}}, 10096);
    EXPECT_EQ(window.CallsStartingWith("range"), std::vector<std::string>{"range 1001 0 2"});
    EXPECT_EQ(window.Positions(kIdProgTotal), (std::vector<int>{0, 1, 2, 100}));
}

// Without a caption line (no Settings.txt, or a shorter one) the finished update
// still says so.
TEST_F(WorkerProgressTest, NoCaptionLineStillSaysTheUpdateEnded) {
    root->Write("data_one.bin", Pattern(10));
    GameConfig.szSettingsLines[kSlotVersionCaption][0] = '\0';
    Run({{10095, "data_one.bin"}}, 10096);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(window.CallsStartingWith("status").back(),
              "status Update complete (version 10.096).");
}

}  // namespace
