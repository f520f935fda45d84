// Two updaters on one installation: the first holds the installation for its whole
// run; the second waits a short while, then ends with a message that names the
// first and changes nothing. Over many staggered rounds against a slow server no
// file is ever torn, no version is recorded ahead of its files and Config.bin is
// always whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"

namespace {

namespace fs = std::filesystem;
using update_test::InstalledTree;
using update_test::ServerProcess;
using update_test::ToolProcess;
using update_test::ToolResult;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = fs::temp_directory_path().string() + "/orv-two-XXXXXX";
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
    }

  private:
    std::string path_;
};

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RecordedVersion(const std::string& config) {
    return config.size() < 2 ? -1
                             : static_cast<int16_t>(static_cast<unsigned char>(config[0]) |
                                                    static_cast<unsigned char>(config[1]) << 8);
}

// Waits until `pid` holds the installation's lock (its record is in the lock file).
bool HoldsLock(const std::string& inst, int pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (Read(inst + "/.orv-launcher.lock").find(" " + std::to_string(pid)) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(TwoRuns, TheSecondWaitsThenEndsNamingTheFirstAndChangesNothing) {
    TempDir served, inst;
    served.Write("update1.htm", "10050\n10095 slow.bin\n");
    served.Write("slow.bin", update_test::Pattern(1200 * 1024));
    // 4 KB every 50 ms: about 15 s, well past the second run's wait.
    ServerProcess server("fault", served.path(), {"--rule", "slow=chunk=4096&delay_ms=50"});
    update_test::MakeInstallation(inst.path(), server.Url("/"));

    ToolProcess first({ORV_PATCH_TOOL, "--dir", inst.path()});
    ASSERT_TRUE(HoldsLock(inst.path(), first.pid(), std::chrono::seconds(30)));
    const std::string configBefore = Read(inst.path() + "/Config.bin");
    const ToolResult second = update_test::RunTool({ORV_PATCH_TOOL, "--dir", inst.path()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("orv-patch (process " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.err;
    // Nothing of the second run: Config.bin as it was, no file, the first still going.
    EXPECT_EQ(Read(inst.path() + "/Config.bin"), configBefore);
    EXPECT_EQ(server.Requests().size(), 2u) << "the second run fetched nothing";

    const ToolResult done = first.Wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(RecordedVersion(Read(inst.path() + "/Config.bin")), 10095);
    EXPECT_EQ(
        InstalledTree(inst.path()),
        (std::map<std::string, std::string>{{"slow.bin", update_test::Pattern(1200 * 1024)}}));
}

// Files of three versions; after any round, the recorded version's files and those
// of every version before it are whole, and nothing else of the set is there.
TEST(TwoRuns, StaggeredRoundsNeverTearAFileOrRecordAVersionAheadOfItsFiles) {
    TempDir served;
    const std::map<int, std::pair<std::string, std::string>> versions = {
        {10095, {"v95.bin", update_test::Pattern(300 * 1024) + "95"}},
        {10096, {"v96.bin", update_test::Pattern(200 * 1024) + "96"}},
        {10097, {"v97.bin", update_test::Pattern(300 * 1024) + "97"}},
    };
    std::string manifest = "10050\n";
    for (const auto& [version, file] : versions) {
        manifest += std::to_string(version) + " " + file.first + "\n";
        served.Write(file.first, file.second);
    }
    served.Write("update1.htm", manifest);
    // Files are fetched side by side: the largest sets a run's length.
    ServerProcess server("fault", served.path(), {"--rule", "v9=chunk=4096&delay_ms=75"});

    std::mt19937 rng(20261217);
    constexpr int kRounds = 6;
    int namedTheOther = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir inst;
        update_test::MakeInstallation(inst.path(), server.Url("/"));
        ToolProcess a({ORV_PATCH_TOOL, "--dir", inst.path()});
        // About 5 s a run, as long as the second one's wait: the first round starts
        // both at once, the others up to 1.5 s apart, so that the second sometimes
        // gets the installation after the first and sometimes gives up.
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 0 : rng() % 1500));
        ToolProcess b({ORV_PATCH_TOOL, "--dir", inst.path()});
        const ToolResult ra = a.Wait(), rb = b.Wait();
        ASSERT_NE(ra.status, -1);
        ASSERT_NE(rb.status, -1);
        EXPECT_TRUE(ra.status == 0 || rb.status == 0) << ra.err << rb.err;
        for (const ToolResult* r : {&ra, &rb}) {
            if (r->status != 0) {
                EXPECT_NE(r->err.find("(process "), std::string::npos) << r->err;
                ++namedTheOther;
            }
        }

        const std::string config = Read(inst.path() + "/Config.bin");
        ASSERT_EQ(config.size(), 32u);
        const int recorded = RecordedVersion(config);
        EXPECT_EQ(recorded, 10097);
        const auto tree = InstalledTree(inst.path());
        for (const auto& [name, bytes] : tree)
            EXPECT_EQ(name.find(".orv-part"), std::string::npos) << name;
        for (const auto& [version, file] : versions) {
            auto it = tree.find(file.first);
            if (version <= recorded) {
                ASSERT_NE(it, tree.end()) << file.first;
                EXPECT_TRUE(it->second == file.second) << file.first << " torn";
            }
        }
    }
    // The rounds are staggered so that some overlap: without any, this test shows
    // nothing.
    EXPECT_GT(namedTheOther, 0);
}

ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A run that waited for the installation while an update ran takes it afterwards
// with the version the update recorded, never the one it read before it waited: a
// plain run, --verify and --repair started during an update leave Config.bin at the
// update's version. ORV_LOCK_RACE_ROUNDS sets the rounds (the soak script runs 20).
TEST(TwoRuns, RunsThatWaitedNeverPutTheOldVersionBack) {
    const char* env = std::getenv("ORV_LOCK_RACE_ROUNDS");
    const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 3;
    TempDir served;
    served.Write("update1.htm", "10050\n10095 big.bin\n10096\n");
    served.Write("big.bin", update_test::Pattern(3 << 20));
    ServerProcess server("nginx", served.path());
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir inst;
        update_test::MakeInstallation(inst.path(), server.Url("/"));
        // About 2 s at 1.5 MB/s, well inside the 5 s the others wait for the lock.
        ToolProcess update({ORV_PATCH_TOOL, "--dir", inst.path(), "--limit-rate", "1.5M"});
        ASSERT_TRUE(HoldsLock(inst.path(), update.pid(), std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 150 * round % 600));
        std::vector<std::unique_ptr<ToolProcess>> waiting;
        for (const char* mode : {"", "--verify", "--repair"}) {
            std::vector<std::string> argv{ORV_PATCH_TOOL, "--dir", inst.path()};
            if (*mode)
                argv.push_back(mode);
            waiting.push_back(std::make_unique<ToolProcess>(argv));
        }
        const ToolResult done = update.Wait();
        ASSERT_EQ(done.status, 0) << done.err;
        for (auto& run : waiting) {
            const ToolResult r = run->Wait();
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        EXPECT_EQ(RecordedVersion(Read(inst.path() + "/Config.bin")), 10096);
    }

    // A check alone changes nothing: Config.bin is not even written again.
    TempDir inst;
    update_test::MakeInstallation(inst.path(), server.Url("/"));
    ASSERT_EQ(update_test::RunTool({ORV_PATCH_TOOL, "--dir", inst.path()}).status, 0);
    const ino_t before = Inode(inst.path() + "/Config.bin");
    for (const char* mode : {"--verify", "--repair"}) {
        const ToolResult r = update_test::RunTool({ORV_PATCH_TOOL, "--dir", inst.path(), mode});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Inode(inst.path() + "/Config.bin"), before) << mode << " wrote Config.bin";
    }
}

}  // namespace
