// Repair against nginx: only the patch files that provide damaged files are
// requested, only the damaged files are written (sound ones keep their inode),
// each download is checked against the list before it is used, files no published
// version provides are named, and a plan the disk cannot hold requests nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "repair/repairplan.h"
#include "repair/repairrun.h"
#include "repair/verify.h"
#include "tests/repair/repairfixture.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "update/launcherstate.h"
#include "update/repaircommand.h"
#include "update/runstop.h"

namespace repair_test {
namespace {

using repair::Depth;
using repair::Fault;
using update_test::ServerProcess;

class Repair : public InstalledGame {
  protected:
    void SetUp() override {
        InstalledGame::SetUp();
        g_bPatchActive = 1;
        set.Serve(served.path());
    }

    std::vector<repair::Problem> Check() {
        repair::VerifyOptions options;
        options.list = &set.list;
        options.depth = Depth::kFull;
        auto report = repair::Verify(record, options);
        EXPECT_TRUE(report.has_value());
        return report ? report->problems : std::vector<repair::Problem>{};
    }

    platform::Expected<repair::RepairOutcome> RunRepair(const repair::RepairPlan& plan) {
        repair::RepairOptions options;
        options.baseUrl = server.Url("/");
        options.download = update::HttpDownloader(http, nullptr, RunStop());
        options.record = &record;
        return repair::RunRepair(plan, options);
    }

    // Inodes of every installed file but those named.
    std::map<std::string, ino_t> InodesBut(const std::vector<std::string>& damaged) {
        std::map<std::string, ino_t> out;
        for (const auto& [path, bytes] : set.Installed()) {
            if (std::find(damaged.begin(), damaged.end(), path) == damaged.end())
                out[path] = InodeOf(path);
        }
        return out;
    }

    TempFolder served;
    ServerProcess server{"nginx", served.path()};
    CGetHttp http;
};

TEST_F(Repair, FetchesOnlyWhatProvidesTheDamageAndWritesOnlyIt) {
    // One of each kind of damage, in the first archive, the first plain file and
    // the second archive; the last plain file and the other entries are sound.
    std::string a = ReadFile("data/ui/a.bmp");
    a[100] ^= 1;
    WriteFile("data/ui/a.bmp", a);
    fs::remove("data/ui/b.bmp");
    fs::create_directory("data/ui/b.bmp");
    fs::remove("sound/bells.txt");
    fs::resize_file("map/m2.dat", 10);
    const std::vector<std::string> damaged = {"data/ui/a.bmp", "data/ui/b.bmp", "sound/bells.txt",
                                              "map/m2.dat"};
    const auto inodes = InodesBut(damaged);

    const auto problems = Check();
    ASSERT_EQ(problems.size(), 4u);
    const repair::RepairPlan plan = repair::PlanRepair(problems, &set.list);
    ASSERT_EQ(plan.fetches.size(), 3u);
    EXPECT_TRUE(plan.unrepairable.empty());
    EXPECT_EQ(plan.fetches[0].name, "data_ui_pack.zip");
    EXPECT_EQ(plan.fetches[0].files.size(), 2u);

    auto outcome = RunRepair(plan);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_TRUE(outcome->complete())
        << outcome->failed[0].first << ": " << outcome->failed[0].second.Message();
    EXPECT_EQ(outcome->repaired.size(), 4u);

    EXPECT_EQ(server.Requests(), (std::vector<std::string>{
                                     "GET /data_ui_pack.zip HTTP/1.1",
                                     "GET /sound_bells.txt HTTP/1.1",
                                     "GET /data_map_m.zip HTTP/1.1",
                                 }));
    EXPECT_EQ(InodesBut(damaged), inodes);
    for (const auto& [path, bytes] : set.Installed())
        EXPECT_EQ(ReadFile(path), bytes) << path;
    EXPECT_TRUE(Check().empty());
    // Nothing of the repair is left in the installation but the record.
    EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
    EXPECT_FALSE(fs::exists("data/ui/pack.zip"));
    // The record knows the repaired files: the quick check needs no hash.
    repair::VerifyOptions quick;
    quick.list = &set.list;
    auto again = repair::Verify(record, quick);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hashed, 0u);
}

TEST_F(Repair, FilesNoPublishedVersionProvidesAreNamed) {
    WriteFile("old/legacy.dat", "legacy");
    ASSERT_TRUE(record.NoteFile("old/legacy.dat", Sha("legacy")));
    fs::remove("old/legacy.dat");
    fs::remove("data/font.bin");

    const repair::RepairPlan plan = repair::PlanRepair(Check(), &set.list);
    ASSERT_EQ(plan.unrepairable.size(), 1u);
    EXPECT_EQ(plan.unrepairable[0].problem.path, "old/legacy.dat");
    EXPECT_EQ(plan.unrepairable[0].why,
              "no published version provides it: reinstall the game to restore it");
    ASSERT_EQ(plan.fetches.size(), 1u);
    auto outcome = RunRepair(plan);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->repaired, std::vector<std::string>{"data/font.bin"});
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /data_font.bin HTTP/1.1"});

    // Without a list nothing can be fetched: every problem is named.
    fs::remove("data/font.bin");
    repair::VerifyOptions recordOnly;
    recordOnly.depth = Depth::kFull;
    auto report = repair::Verify(record, recordOnly);
    ASSERT_TRUE(report);
    const repair::RepairPlan none = repair::PlanRepair(report->problems, nullptr);
    EXPECT_TRUE(none.fetches.empty());
    ASSERT_EQ(none.unrepairable.size(), 2u);
    EXPECT_NE(none.unrepairable[0].why.find("no signed list"), std::string::npos);
}

TEST_F(Repair, DownloadThatIsNotThePublishedFileIsNotUsed) {
    // The server's copies differ from the list in one byte each.
    for (const char* name : {"data_ui_pack.zip", "data_font.bin"}) {
        std::string bytes = ReadFile(served.path() + "/" + name);
        bytes[bytes.size() / 2] ^= 1;
        WriteFile(served.path() + "/" + name, bytes);
    }
    fs::resize_file("data/ui/c.bmp", 5);
    fs::resize_file("data/font.bin", 5);
    const ino_t c = InodeOf("data/ui/c.bmp");

    auto outcome = RunRepair(repair::PlanRepair(Check(), &set.list));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->repaired.empty());
    ASSERT_EQ(outcome->failed.size(), 2u);
    EXPECT_EQ(outcome->failed[0].first, "data/ui/c.bmp");
    // Refused as it streamed in (the downloader is told what the list says).
    EXPECT_EQ(outcome->failed[0].second.Message().rfind(
                  "data_ui_pack.zip: its contents were not the published ones", 0),
              0u)
        << outcome->failed[0].second.Message();
    EXPECT_EQ(outcome->failed[1].second.Message().rfind(
                  "data_font.bin: its contents were not the published ones", 0),
              0u)
        << outcome->failed[1].second.Message();
    // The damaged files stay as they were; no download is left behind.
    EXPECT_EQ(InodeOf("data/ui/c.bmp"), c);
    EXPECT_EQ(fs::file_size("data/ui/c.bmp"), 5u);
    EXPECT_EQ(fs::file_size("data/font.bin"), 5u);
    EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
}

TEST_F(Repair, DirectoryHoldingFilesIsNotRemoved) {
    fs::remove("data/ui/b.bmp");
    WriteFile("data/ui/b.bmp/player's.txt", "keep me");
    fs::remove("data/ui/c.bmp");
    auto outcome = RunRepair(repair::PlanRepair(Check(), &set.list));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->repaired, std::vector<std::string>{"data/ui/c.bmp"});
    ASSERT_EQ(outcome->failed.size(), 1u);
    EXPECT_EQ(outcome->failed[0].second.Message(),
              "data/ui/b.bmp: a directory with files in it stands where the file should be; "
              "move it away and repair again");
    EXPECT_EQ(ReadFile("data/ui/b.bmp/player's.txt"), "keep me");
}

TEST_F(Repair, PlanTheDiskCannotHoldRequestsNothing) {
    fs::remove("sound/bells.txt");
    repair::RepairPlan plan = repair::PlanRepair(Check(), &set.list);
    ASSERT_EQ(plan.fetches.size(), 1u);
    // As a list for a far larger file would say.
    plan.fetches[0].size = uint64_t{1} << 53;
    plan.fetches[0].files[0].size = uint64_t{1} << 53;
    auto outcome = RunRepair(plan);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().IsNoSpace());
    EXPECT_NE(outcome.error().cause().find("Needed: 8,388,608.1 GB, free: "), std::string::npos)
        << outcome.error().cause();
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(fs::exists("sound/bells.txt"));
    EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
}

}  // namespace
}  // namespace repair_test
