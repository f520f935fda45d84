// Downloads fetched ahead of the patch worker: the run's result is the serial
// one, files land and versions are recorded in manifest order, a failure in the
// middle records only what came before it, and closing the window stops every
// transfer at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/update/workerfixture.h"
#include "update/runset.h"

namespace {

using namespace worker_test;

// Every request line of `requests` from `from` on.
std::vector<std::string> Since(const std::vector<std::string>& requests, size_t from) {
    return std::vector<std::string>(requests.begin() + static_cast<long>(from), requests.end());
}

size_t Count(const std::vector<std::string>& requests, const std::string& name) {
    return static_cast<size_t>(
        std::count(requests.begin(), requests.end(), "GET /" + name + " HTTP/1.1"));
}

class ParallelTest : public WorkerTest {
  protected:
    // Run, noting the recorded version once as each file's status line appears.
    void RunNotingVersions(const std::vector<std::pair<int, std::string>>& files, int target) {
        window.upgrade.Reset();
        for (const auto& [version, name] : files)
            window.upgrade.AddFile(name.c_str(), version);
        window.upgrade.nTargetVersion = target;
        std::string last;
        window.onProgress = [this, &last](int, int) {
            char status[kStatusTextSize];
            GetStatusText(status, sizeof status);
            if (last != status && std::strncmp(status, "Downloading", 11) == 0)
                versionAtFileStart.push_back(ConfigVersion(dir));
            last = status;
        };
        EXPECT_EQ(PatchWorker(&window, set), 1u);
    }
};

// Many files over many versions, archives among them, a name listed in two
// versions and files in new folders: what a serial run leaves, each file asked
// for once.
TEST_F(ParallelTest, ManyFilesEndAsASerialRunLeavesThem) {
    std::vector<std::pair<int, std::string>> files;
    std::map<std::string, std::string> expected;  // installed path -> bytes
    for (int i = 0; i < 24; ++i) {
        const int version = 10095 + i / 3;
        if (i % 5 == 2) {
            const std::string name = "p_arc" + std::to_string(i) + ".zip";
            const std::string entry = "unpacked/e" + std::to_string(i) + ".txt";
            root->Zip(name, {{"unpacked_e" + std::to_string(i) + ".txt", Content(i, 3000)}});
            files.emplace_back(version, name);
            expected[entry] = Content(i, 3000);
        } else {
            const std::string name = "p_dir" + std::to_string(i % 4) + "_f" + std::to_string(i);
            root->Write(name, Content(i, 1000 + 997 * i));
            files.emplace_back(version, name);
            expected["p/dir" + std::to_string(i % 4) + "/f" + std::to_string(i)] =
                Content(i, 1000 + 997 * i);
        }
    }
    root->Write("p_twice", "the same bytes both times");
    files.insert(files.begin() + 4, {10096, "p_twice"});
    files.emplace_back(10103, "p_twice");
    expected["p/twice"] = "the same bytes both times";

    const size_t before = nginx->Requests().size();
    RunNotingVersions(files, 10103);
    EXPECT_TRUE(Finished());
    EXPECT_TRUE(unexpectedBoxes.boxes().empty());
    EXPECT_EQ(ConfigVersion(dir), 10103);
    for (const auto& [path, bytes] : expected)
        EXPECT_EQ(dir.Read(path), bytes) << path;
    const std::set<std::string> tree = Tree(dir.path());
    EXPECT_FALSE(HasTemporary(tree));
    for (const std::string& path : tree)
        EXPECT_EQ(path.find(".zip"), std::string::npos) << "archive left: " << path;
    const std::vector<std::string> run = Since(nginx->Requests(), before);
    for (const auto& [version, name] : files)
        EXPECT_EQ(Count(run, name), name == "p_twice" ? 2u : 1u) << name;
    EXPECT_EQ(std::count_if(run.begin(), run.end(),
                            [](const std::string& r) { return r.rfind("GET ", 0) == 0; }),
              static_cast<long>(files.size()));
    // A version is recorded only once every earlier file is in place: at each
    // file's start the recorded version is below that file's.
    ASSERT_EQ(versionAtFileStart.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_LT(versionAtFileStart[i], files[i].first) << files[i].second;
}

// A file missing on the server halfway: the versions before it are recorded, and
// nothing fetched ahead of it lands, although it was asked for.
TEST_F(ParallelTest, AFailureHalfwayRecordsExactlyTheVersionsBeforeIt) {
    for (const char* name : {"h_a", "h_b", "h_d", "h_e", "hz_deep_g"})
        root->Write(name, std::string("content of ") + name);
    dir.Write("h/d", "old d");
    const size_t before = nginx->Requests().size();
    window.onBox = [](const std::string&, unsigned) { return kIdClose; };
    Run({{10095, "h_a"},
         {10096, "h_b"},
         {10097, "h_missing"},
         {10098, "h_d"},
         {10098, "h_e"},
         {10099, "hz_deep_g"}},
        10099);
    EXPECT_EQ(window.CallsStartingWith("box"),
              std::vector<std::string>{
                  "box ORV Launcher | A patch file is missing on the download server.\n"
                  "h_missing: the server has no such file (404) | 0x1005"});
    EXPECT_EQ(ConfigVersion(dir), 10096);
    EXPECT_EQ(dir.Read("h/a"), "content of h_a");
    EXPECT_EQ(dir.Read("h/b"), "content of h_b");
    EXPECT_EQ(dir.Read("h/d"), "old d");
    EXPECT_FALSE(dir.Exists("h/e"));
    // Nor the folders made for a file fetched ahead.
    EXPECT_FALSE(dir.Exists("hz"));
    EXPECT_FALSE(HasTemporary(Tree(dir.path())));
    EXPECT_FALSE(Finished());
    // Fetched ahead while the worker was at the earlier files.
    const std::vector<std::string> run = Since(nginx->Requests(), before);
    EXPECT_EQ(Count(run, "hz_deep_g"), 1u);
}

// The fault server holds one file back after its first kilobyte; the files after
// it are asked for meanwhile, and closing the window ends the run at once with
// none of them in place.
TEST(ParallelStopTest, FilesAreFetchedAheadAndClosingStopsEveryTransfer) {
    ServerRoot root;
    root.Write("held", Pattern(200000));
    for (const char* name : {"next1", "next2", "next3"})
        root.Write(name, name);
    ServerProcess fault("fault", root.path(), {"--rule", "held=stall=1024"});
    ScratchInstallDir dir;
    ResetGameConfig();
    std::snprintf(GameConfig.szBaseUrl, kTextSize, "%s", fault.Url("/").c_str());
    GameConfig.nVersion = 10094;
    SaveGameConfig();
    RecordingWindow window;
    window.upgrade.AddFile("held", 10095);
    window.upgrade.AddFile("next1", 10096);
    window.upgrade.AddFile("next2", 10097);
    window.upgrade.AddFile("next3", 10098);
    window.upgrade.nTargetVersion = 10098;
    g_bPatchActive = 1;
    const update::RunSet unsigned_;
    std::thread worker([&window, &unsigned_] { PatchWorker(&window, unsigned_); });

    auto asked = [&fault] {
        const std::vector<std::string> r = fault.Requests();
        return Count(r, "held") == 1 && Count(r, "next1") == 1 && Count(r, "next2") == 1 &&
               Count(r, "next3") == 1;
    };
    const auto start = std::chrono::steady_clock::now();
    while (!asked() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(asked());

    const auto closed = std::chrono::steady_clock::now();
    g_bPatchActive = 0;
    worker.join();
    // The held file would keep its transfer 20 seconds more.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
    EXPECT_EQ(ConfigVersion(dir), 10094);
    for (const char* name : {"held", "next1", "next2", "next3"})
        EXPECT_FALSE(dir.Exists(name)) << name;
    EXPECT_FALSE(HasTemporary(Tree(dir.path())));
    EXPECT_TRUE(window.CallsStartingWith("box").empty());
}

}  // namespace
