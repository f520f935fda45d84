// The patch worker's download loop: what it fetches, when it records a version,
// and how it stops.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/update/workerfixture.h"
#include "transfer/gethttp.h"

namespace {

using namespace worker_test;

TEST_F(WorkerTest, WorkedExample) {
    root->Zip("data_ui_b.zip", {{"ui_x.bmp", Pattern(20000)}, {"readme.txt", "hello\r\n", true}});
    root->Write("sound_c.wav", Pattern(3000));
    dir.Write("sound/c.wav", "old, read-only");
    fs::permissions(dir.File("sound/c.wav"), fs::perms::owner_read | fs::perms::group_read);
    Run({{10095, "data_ui_b.zip"}, {10096, "sound_c.wav"}}, 10097);
    EXPECT_NE(fs::status(dir.File("sound/c.wav")).permissions() & fs::perms::owner_write,
              fs::perms::none);

    EXPECT_EQ(dir.Read("ui/x.bmp"), Pattern(20000));
    EXPECT_EQ(dir.Read("readme.txt"), "hello\r\n");
    EXPECT_EQ(dir.Read("sound/c.wav"), Pattern(3000));
    EXPECT_FALSE(dir.Exists("data/ui/b.zip"));
    EXPECT_EQ(ConfigVersion(dir), 10097);
    EXPECT_EQ(GameConfig.nVersion, 10097);
    EXPECT_EQ(versionAtFileStart, (std::vector<int>{10094, 10094}));

    const std::vector<std::string> status = {
        "status Downloading file (data_ui_b.zip)",
        "status Downloading file (sound_c.wav)",
        "status Version 10.97",
    };
    EXPECT_EQ(window.CallsStartingWith("status"), status);
    EXPECT_EQ(window.CallsStartingWith("range"), std::vector<std::string>{"range 1001 0 2"});
    EXPECT_EQ(window.Positions(kIdProgTotal), (std::vector<int>{0, 1, 2, 100}));
    EXPECT_EQ(window.Positions(kIdProgFile).back(), 100);
    const std::vector<std::string> finish = {
        "pos 1001 100", "pos 1007 100", "update 1001", "update 1007", "show 1003 1",
        "show 1004 1",  "show 1006 0",  "show 1008 0", "show 1006 1",
    };
    std::vector<std::string> calls = window.Calls();
    ASSERT_GE(calls.size(), finish.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - finish.size(), calls.end()), finish);
    EXPECT_TRUE(unexpectedBoxes.boxes().empty());
}

TEST_F(WorkerTest, CommitRule) {
    root->Write("a", "a");
    root->Write("b", "b");
    root->Write("c", "c");
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> files;
        int target;
        std::vector<int> atFileStart;
        int final;
    } cases[] = {
        {"one version in a row",
         {{10095, "a"}, {10095, "b"}, {10096, "c"}},
         10096,
         {10094, 10094, 10095},
         10096},
        {"the first file never commits",
         {{10095, "a"}, {10096, "b"}, {10097, "c"}},
         10097,
         {10094, 10094, 10096},
         10097},
        {"versions below 1000 are recorded as written",
         {{905, "a"}, {906, "b"}, {907, "c"}},
         9070,
         {10094, 10094, 906},
         9070},
        {"one file: only the finish records", {{10095, "a"}}, 10099, {10094}, 10099},
    };
    for (const auto& c : cases) {
        GameConfig.nVersion = 10094;
        SaveGameConfig();
        versionAtFileStart.clear();
        Run(c.files, c.target);
        EXPECT_EQ(versionAtFileStart, c.atFileStart) << c.what;
        EXPECT_EQ(ConfigVersion(dir), c.final) << c.what;
    }
}

// Config.bin that cannot be saved: a version between others is passed over (a
// later commit records a later one), but the run has not ended while its target is
// not recorded, so Start stays hidden.
TEST_F(WorkerTest, TheRunHasNotEndedWhileItsTargetIsNotSaved) {
    struct ConfigBinFails : platform::FileOps {
        int Open(const char* path, int flags, mode_t mode) override {
            if (std::strstr(path, "Config.bin")) {
                errno = EIO;
                return -1;
            }
            return platform::SystemOps().Open(path, flags, mode);
        }
    } ops;
    root->Write("a", "a");
    root->Write("b", "b");
    root->Write("c", "c");
    {
        platform::testhooks::ScopedFileOps failing(ops);
        Run({{10095, "a"}, {10096, "b"}, {10097, "c"}}, 10098);
    }
    EXPECT_EQ(dir.Read("c"), "c") << "the failed save of 10096 stopped the run";
    EXPECT_FALSE(Finished());
    EXPECT_EQ(ConfigVersion(dir), 10094);
    // Each save said so: 10096, 10097 and the target.
    ASSERT_EQ(unexpectedBoxes.boxes().size(), 3u);
    for (const auto& box : unexpectedBoxes.boxes())
        EXPECT_NE(box.text.find("Config.bin"), std::string::npos) << box.text;
}

TEST_F(WorkerTest, EmptyAndLongLists) {
    Run({}, 10097);
    EXPECT_EQ(window.CallsStartingWith("range"), std::vector<std::string>{"range 1001 0 100"});
    EXPECT_EQ(ConfigVersion(dir), 10097);
    EXPECT_TRUE(Finished());

    std::vector<std::pair<int, std::string>> many;
    for (int i = 0; i < 150; ++i) {
        root->Write("many" + std::to_string(i), "x");
        many.push_back({10098, "many" + std::to_string(i)});
    }
    window.Clear();
    Run(many, 10098);
    EXPECT_EQ(window.CallsStartingWith("range"), std::vector<std::string>{"range 1001 0 150"});
    std::vector<int> total = window.Positions(kIdProgTotal);
    EXPECT_EQ(total[total.size() - 2], 150);
    EXPECT_EQ(total.back(), 100);
    EXPECT_EQ(dir.Read("many149"), "x");
}

TEST_F(WorkerTest, ManifestNamesThatLeaveTheInstallationAreNeverFetched) {
    for (const char* name : {"_etc_orv", ".._orv-escape", "x_.._.._orv"}) {
        window.Clear();
        Run({{10095, name}}, 10095);
        std::vector<std::string> boxes = window.CallsStartingWith("box");
        ASSERT_EQ(boxes.size(), 1u) << name;
        EXPECT_EQ(boxes[0],
                  std::string("box ORV Launcher | Invalid file name: ") + name + " | 0x1000");
        EXPECT_EQ(Fetched(name), 0u) << name;
        EXPECT_FALSE(Finished());
        EXPECT_EQ(ConfigVersion(dir), 10094);
    }
}

TEST_F(WorkerTest, AFailedDownloadStopsAfterTheLastCommit) {
    root->Write("a", "a");
    root->Write("b", "b");
    root->Write(std::string(60, 'n'), "n");
    const std::string base = GameConfig.szBaseUrl;
    struct Case {
        const char* what;
        std::string base, missing, box;
    } cases[] = {
        // A file the server does not have says so, and offers Retry.
        {"not on the server", base, "missing",
         "A patch file is missing on the download server.\n"
         "missing: the server has no such file (404) | 0x1005"},
        // A URL longer than 255 characters is refused, not cut into another URL
        // (the others, under a base URL that climbs back, are fetched).
        {"URL too long", base + std::string(190, 'p') + "/../", std::string(60, 'n'),
         "Can't connect to download server.\n" + std::string(60, 'n') +
             ": its name or address is longer than 255 bytes | 0x1000"},
    };
    for (const auto& c : cases) {
        GameConfig.nVersion = 10094;
        SaveGameConfig();
        std::snprintf(GameConfig.szBaseUrl, kTextSize, "%s", c.base.c_str());
        root->Write("a", "a");
        window.Clear();
        size_t before = nginx->Requests().size();
        window.upgrade.Reset();
        window.upgrade.AddFile("a", 10095);
        window.upgrade.AddFile("b", 10096);
        window.upgrade.AddFile(c.missing.c_str(), 10097);
        window.upgrade.nTargetVersion = 10097;
        EXPECT_EQ(PatchWorker(&window, set), 1u);
        // The design's text or a plainer one, and under it why.
        EXPECT_EQ(window.CallsStartingWith("box"),
                  std::vector<std::string>{"box ORV Launcher | " + c.box})
            << c.what;
        EXPECT_EQ(window.endResult, -1) << c.what;  // the window stays open
        EXPECT_EQ(ConfigVersion(dir), 10096) << c.what;
        EXPECT_FALSE(Finished()) << c.what;
        // The overlong address never goes out (the others climb back from the long
        // folder before they are sent).
        const std::vector<std::string> requests = nginx->Requests();
        const std::vector<std::string> run(requests.begin() + before, requests.end());
        for (const std::string& r : run) {
            EXPECT_EQ(r.find("ppp"), std::string::npos) << c.what << r;
            EXPECT_NE(r, "GET /" + std::string(60, 'n') + " HTTP/1.1") << c.what;
        }
        EXPECT_EQ(std::count(run.begin(), run.end(), "GET /a HTTP/1.1"), 1) << c.what;
        EXPECT_EQ(std::count(run.begin(), run.end(), "GET /b HTTP/1.1"), 1) << c.what;
    }
}

// Retry on a failed download runs the same download again: once the server has the
// file, the run goes on from there and finishes.
TEST_F(WorkerTest, RetryFetchesTheSameFileAgain) {
    root->Write("r1", "1");
    std::remove((root->path() + "/r2").c_str());
    int offered = 0;
    window.onBox = [&](const std::string&, unsigned flags) {
        if ((flags & 0xF) != kMbRetryClose)
            return 1;
        ++offered;
        root->Write("r2", "2");  // the operator uploads the missing file
        return kIdRetry;
    };
    Run({{10095, "r1"}, {10096, "r2"}}, 10096);
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(Fetched("r2"), 2u);
    EXPECT_EQ(dir.Read("r2"), "2");
    EXPECT_EQ(ConfigVersion(dir), 10096);
    EXPECT_TRUE(Finished());
}

// A version counts on its files being on disk: when they cannot be synced, it is
// not recorded and the run stops as after a failed download.
TEST_F(WorkerTest, AFailedSyncRecordsNoVersion) {
    root->Write("sa", "a");
    root->Write("sb", "b");
    root->Write("sc", "c");
    platform::SetSyncFailureForTest(true);
    Run({{10095, "sa"}, {10096, "sb"}, {10097, "sc"}}, 10097);
    platform::SetSyncFailureForTest(false);
    EXPECT_EQ(window.CallsStartingWith("box"),
              std::vector<std::string>{"box ORV Launcher | Can't connect to download server.\n"
                                       "syncing sa: Input/output error | 0x1000"});
    EXPECT_EQ(ConfigVersion(dir), 10094);
    EXPECT_EQ(GameConfig.nVersion, 10094);
    EXPECT_EQ(dir.Read("sb"), "b");
    // sc may have been fetched ahead; it is never put in place.
    EXPECT_FALSE(dir.Exists("sc"));
    EXPECT_FALSE(HasTemporary(Tree(dir.path())));
    EXPECT_EQ(window.endResult, -1);
    EXPECT_FALSE(Finished());
}

TEST_F(WorkerTest, ClosingTheWindowStopsEverything) {
    root->Zip("data_c.zip", {{"cancelled.txt", "no"}});
    root->Write("d", "d");
    // Closed while the archive downloads: not unpacked, nothing recorded.
    window.upgrade.AddFile("d", 10095);
    window.upgrade.AddFile("data_c.zip", 10096);
    window.upgrade.nTargetVersion = 10096;
    window.onProgress = [](int id, int pos) {
        if (id == kIdProgTotal && pos == 2)
            g_bPatchActive = 0;
    };
    EXPECT_EQ(PatchWorker(&window, set), 1u);
    EXPECT_EQ(dir.Read("d"), "d");
    EXPECT_FALSE(dir.Exists("cancelled.txt"));
    EXPECT_EQ(ConfigVersion(dir), 10094);
    EXPECT_FALSE(Finished());
    EXPECT_EQ(window.CallsStartingWith("status").back(), "status Downloading file (data_c.zip)");
    EXPECT_TRUE(window.CallsStartingWith("box").empty());
}

TEST(VersionCaption, OnlyTwoIntegerConversionsTakeTheInts) {
    struct Case {
        const char* format;
        const char* shown;
    } cases[] = {
        {"Version %d.%d", "Version 10.97"},
        {"v%d.%03d", "v10.097"},
        {"%x-%X-", "a-61-"},
        {"100%% %i", "100% 10"},
        {"%-4d|%+d", "10  |+97"},
        {"%hd.%hhu", "10.97"},
        {"", ""},
        {"plain text", "plain text"},
        {"%s", "%s"},
        {"%d %d %d", "%d %d %d"},
        {"%n%d", "%n%d"},
        {"%*d", "%*d"},
        {"%ld", "%ld"},
        {"%1$d", "%1$d"},
        {"%f", "%f"},
        {"%d%", "%d%"},
        {"%999999999d", "%999999999d"},
    };
    for (const auto& c : cases) {
        char out[256];
        FormatVersionCaption(c.format, 10, 97, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.format;
    }
    char out[256];
    FormatVersionCaption("%0300d", 10, 97, out, sizeof out);
    EXPECT_EQ(std::strlen(out), 255u);
}

TEST(LocalNames, MappingAndContainment) {
    char name[] = "data_ui_b.zip";
    UnderscoreToSlash(name);
    EXPECT_STREQ(name, "data/ui/b.zip");
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"data/ui/b.zip", true}, {"a..b/c", true}, {"..x", true},        {"./x", true},
        {"/etc/x", false},       {"\\x", false},   {"C:x", false},       {"c:/x", false},
        {"..", false},           {"../x", false},  {"a/../../x", false}, {"a\\..\\x", false},
        {"a/..", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSafeLocalName(c.name), c.safe) << c.name;
}

}  // namespace
