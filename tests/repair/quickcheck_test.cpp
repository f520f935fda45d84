// The check at every start against nginx: only files whose size or time changed
// are hashed, what is damaged is fetched through the patch file that provides it,
// files the pending update writes are left to it, files the record does not know
// are not looked for, and what nothing can bring back is named with the advice to
// reinstall.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/repair/repairfixture.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "update/launcherstate.h"
#include "update/quickcheck.h"
#include "update/repaircommand.h"
#include "update/runstop.h"

namespace repair_test {
namespace {

using update_test::ServerProcess;

// Sets a file's modification time to `seconds` since 1970.
void SetMtime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class StartCheck : public InstalledGame {
  protected:
    void SetUp() override {
        InstalledGame::SetUp();
        g_bPatchActive = 1;
    }

    platform::Expected<update::StartCheckOutcome> Run(const trust::SignedList* list,
                                                      std::vector<std::string> pending = {}) {
        set.Serve(served.path());
        update::StartCheckOptions options;
        options.list = list;
        options.pending = std::move(pending);
        options.baseUrl = server.Url("/");
        options.download = update::HttpDownloader(http, nullptr, RunStop());
        options.status = [this](const std::string& text) { status.push_back(text); };
        return update::CheckAtStart(options);
    }

    TempFolder served;
    ServerProcess server{"nginx", served.path()};
    CGetHttp http;
    std::vector<std::string> status;
};

TEST_F(StartCheck, UnchangedInstallationIsNotHashedNorFetched) {
    const bool hadRecord = fs::exists(repair::kRecordFileName);
    const auto journal = fs::file_size(repair::kJournalFileName);
    auto outcome = Run(&set.list);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_EQ(outcome->checked, set.Installed().size());
    EXPECT_EQ(outcome->hashed, 0u);
    EXPECT_TRUE(outcome->problems.empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(status.empty());
    // Nor is anything written.
    EXPECT_EQ(fs::exists(repair::kRecordFileName), hadRecord);
    EXPECT_EQ(fs::file_size(repair::kJournalFileName), journal);
}

TEST_F(StartCheck, ChangedFilesAreHashedAndDamageIsFetchedFromItsProvider) {
    // Same size, other bytes and time; cut short; deleted; only touched.
    std::string a = ReadFile("data/ui/a.bmp");
    a[7] ^= 1;
    WriteFile("data/ui/a.bmp", a);
    SetMtime("data/ui/a.bmp", 1000000);
    fs::resize_file("sound/bells.txt", 3);
    fs::remove("map/m2.dat");
    SetMtime("data/ui/c.bmp", 2000000);
    // Left to the update about to run, which writes it anew.
    fs::resize_file("data/font.bin", 1);
    // Listed, but never installed here: no damage found at a start.
    set.AddPlain("data_extra.bin", "extra");
    const ino_t b = InodeOf("data/ui/b.bmp"), m1 = InodeOf("map/m1.dat");

    auto outcome = Run(&set.list, {"data_font.bin"});
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_EQ(outcome->checked, set.Installed().size() - 2);  // font.bin and extra.bin
    EXPECT_EQ(outcome->hashed, 2u);                           // a.bmp and c.bmp
    std::vector<std::string> found;
    for (const repair::Problem& p : outcome->problems)
        found.push_back(p.Describe());
    EXPECT_EQ(found,
              (std::vector<std::string>{"data/ui/a.bmp: changed content", "map/m2.dat: missing",
                                        "sound/bells.txt: wrong size (3 bytes instead of 10)"}));
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /data_ui_pack.zip HTTP/1.1",
                                                           "GET /sound_bells.txt HTTP/1.1",
                                                           "GET /data_map_m.zip HTTP/1.1"}));
    EXPECT_EQ(outcome->repaired.size(), 3u);
    EXPECT_TRUE(outcome->notRepaired.empty());
    const auto installed = set.Installed();
    for (const char* path : {"data/ui/a.bmp", "sound/bells.txt", "map/m2.dat", "data/ui/c.bmp"})
        EXPECT_TRUE(ReadFile(path) == installed.at(path)) << path;
    EXPECT_EQ(fs::file_size("data/font.bin"), 1u);
    EXPECT_FALSE(fs::exists("data/extra.bin"));
    EXPECT_EQ(InodeOf("data/ui/b.bmp"), b);
    EXPECT_EQ(InodeOf("map/m1.dat"), m1);
    EXPECT_EQ(status, (std::vector<std::string>{"Repairing game files (1 of 3)",
                                                "Repairing game files (2 of 3)",
                                                "Repairing game files (3 of 3)"}));

    // What was hashed or repaired is in the record: the next start hashes nothing.
    const size_t before = server.Requests().size();
    status.clear();
    outcome = Run(&set.list, {"data_font.bin"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->hashed, 0u);
    EXPECT_TRUE(outcome->problems.empty());
    EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(StartCheck, WhatNothingProvidesIsNamedWithTheAdviceToReinstall) {
    WriteFile("old/legacy.dat", "legacy");
    ASSERT_TRUE(record.NoteFile("old/legacy.dat", Sha("legacy")));
    ASSERT_TRUE(record.Commit());
    fs::resize_file("old/legacy.dat", 2);

    auto outcome = Run(&set.list);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_EQ(outcome->notRepaired,
              std::vector<std::string>{"old/legacy.dat: wrong size (2 bytes instead of 6); no "
                                       "published version provides it: reinstall the game to "
                                       "restore it"});
    EXPECT_EQ(status, outcome->notRepaired);
    EXPECT_TRUE(server.Requests().empty());

    // Without a signed list nothing may be fetched: each is named, the status
    // line counts them.
    fs::remove("data/ui/b.bmp");
    status.clear();
    outcome = Run(nullptr);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    ASSERT_EQ(outcome->notRepaired.size(), 2u);
    EXPECT_EQ(outcome->notRepaired[0].rfind("data/ui/b.bmp: missing; the update server publishes "
                                            "no signed list",
                                            0),
              0u)
        << outcome->notRepaired[0];
    EXPECT_EQ(status, std::vector<std::string>{
                          "2 game files are damaged and cannot be restored from the update "
                          "server: reinstall the game to restore them."});
    EXPECT_TRUE(server.Requests().empty());
}

TEST(StartCheckWithoutRecord, ChecksAndWritesNothing) {
    testing_support::ScratchInstallDir dir;
    WriteFile("data/x.bin", "x");
    GameSet set;
    update::StartCheckOptions options;
    options.list = &set.list;
    options.download = [](const repair::DownloadRequest&) -> platform::Status {
        ADD_FAILURE() << "nothing may be fetched";
        return {};
    };
    auto outcome = update::CheckAtStart(options);
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_EQ(outcome->checked, 0u);
    EXPECT_FALSE(fs::exists(repair::kRecordFileName));
    EXPECT_FALSE(fs::exists(repair::kJournalFileName));
}

}  // namespace
}  // namespace repair_test
