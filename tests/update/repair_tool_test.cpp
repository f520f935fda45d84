// orv-patch on a signed set served by nginx: a killed 100 MB download resumed,
// files already in place not fetched again, --verify and --repair, and the space
// check on a small tmpfs installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/unzip/zipfixture.h"
#include "tests/update/loggednginx.h"
#include "tests/update/toolrun.h"

namespace {

namespace fs = std::filesystem;
using update_test::LoggedNginx;
using update_test::ReadAll;
using update_test::RunTool;
using update_test::ToolProcess;
using update_test::ToolResult;
using TempDir = update_test::ScratchDir;
using update_test::RecordedVersion;

std::string Noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

ToolResult Tool(const char* tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A served folder signed with a fresh key, and an installation that trusts it.
class SignedSet : public ::testing::Test {
  protected:
    // `signArgs` go to orv-publish sign before the folder.
    void Publish(const std::map<std::string, std::string>& files, const std::string& manifest,
                 const std::vector<std::string>& signArgs = {}) {
        for (const auto& [name, bytes] : files)
            served.Write(name, bytes);
        served.Write("update1.htm", manifest);
        ToolResult r = Tool(ORV_PUBLISH_TOOL, {"keygen", "--secret", keys.File("k.key"), "--public",
                                               keys.File("k.pub")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> sign = {"sign", "--key", keys.File("k.key")};
        sign.insert(sign.end(), signArgs.begin(), signArgs.end());
        sign.push_back(served.path());
        r = Tool(ORV_PUBLISH_TOOL, sign);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void Install(const std::string& dir, const std::string& url) {
        update_test::MakeInstallation(dir, url);
        std::ofstream(dir + "/publisher.pub") << keys.Read("k.pub");
    }
    ToolResult Patch(const std::vector<std::string>& args = {}) {
        std::vector<std::string> all{"--dir", inst.path()};
        all.insert(all.end(), args.begin(), args.end());
        return Tool(ORV_PATCH_TOOL, all);
    }
    // Paths of the patch files requested since `from` (the manifest and list left out).
    static std::vector<std::string> PatchRequests(const LoggedNginx& nginx, size_t from,
                                                  size_t atLeast) {
        std::vector<std::string> out;
        const auto sent = nginx.Transfers(atLeast);
        for (size_t i = from; i < sent.size(); ++i) {
            const std::string& r = sent[i].request;
            if (r.find("/update1.") == std::string::npos)
                out.push_back(r.substr(4, r.find(' ', 4) - 4));
        }
        return out;
    }

    TempDir keys, served, inst;
};

// Killed halfway through a 100 MB file, the next run asks only for the rest: the
// server sends less than 110% of the file over both runs.
TEST_F(SignedSet, KilledDownloadResumesWithLittleSentTwice) {
    constexpr size_t kBig = 100u << 20;
    const std::string big = Noise(kBig, 11);
    Publish({{"data_big.bin", big}}, "10050\n10095 data_big.bin\n");
    LoggedNginx nginx(served.path(), "40m");  // 2.5 s for the whole file
    ASSERT_GT(nginx.port(), 0);
    Install(inst.path(), nginx.Url("/"));

    {
        ToolProcess run({ORV_PATCH_TOOL, "--dir", inst.path()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool half = false;
        while (!half && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(inst.File(".orv-parts"), ec)) {
                if (e.path().extension() == ".part" && fs::file_size(e.path(), ec) >= kBig / 2)
                    half = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(half);
        kill(run.pid(), SIGKILL);
        EXPECT_EQ(run.Wait().status, 128 + SIGKILL);
    }
    EXPECT_FALSE(fs::exists(inst.File("data/big.bin")));
    EXPECT_EQ(RecordedVersion(inst.path()), 10094);

    const ToolResult second = Patch();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(inst.Read("data/big.bin") == big);
    // The kept part was checked by block first (the file's block file, 3,200 bytes,
    // once), then resumed with one range; what was sent, block file included, stays
    // below 110% of the file.
    long long sent = 0;
    int ranged = 0, blockFiles = 0;
    for (const auto& t : nginx.Transfers(5)) {
        if (t.request.rfind("GET /data_big.bin ", 0) == 0) {
            sent += t.bytes;
            ranged += t.status == 206;
        } else if (t.request.rfind("GET /data_big.bin.", 0) == 0 &&
                   t.request.find(".blocks ") != std::string::npos) {
            sent += t.bytes;
            ++blockFiles;
            EXPECT_EQ(t.bytes, 3200);
        }
    }
    EXPECT_EQ(ranged, 1);
    EXPECT_EQ(blockFiles, 1);
    EXPECT_LT(sent, static_cast<long long>(kBig) * 110 / 100) << sent;
    EXPECT_FALSE(fs::exists(inst.File(".orv-parts")));
}

// The set's files: an archive of three, two plain files of one version and one of
// the next.
std::string PackBytes() {
    zipfixture::Archive a;
    a.entries.push_back({.name = "ui_a.bmp", .data = zipfixture::Pattern(20000, 3), .method = 8});
    a.entries.push_back({.name = "ui_b.bmp", .data = zipfixture::Noise(7000, 4), .method = 8});
    a.entries.push_back({.name = "readme.txt", .data = "patch 10095\r\n"});
    return zipfixture::Build(a);
}

const std::map<std::string, std::string> kFiles = {
    {"data_ui_pack.zip", PackBytes()},
    {"sound_bells.txt", std::string(3000, 'b')},
    {"data_map.txt", std::string(2000, 'm')},
    {"data_font.bin", std::string(5000, 'f')},
};
const char kManifest[] =
    "10050\n10095 data_ui_pack.zip\n10095 sound_bells.txt\n10095 data_map.txt\n"
    "10096 data_font.bin\n";

TEST_F(SignedSet, VerifyFindsEachDamageAndRepairFetchesOnlyWhatProvidesIt) {
    Publish(kFiles, kManifest);
    LoggedNginx nginx(served.path());
    Install(inst.path(), nginx.Url("/"));
    ASSERT_EQ(Patch().status, 0);
    ToolResult sound = Patch({"--verify"});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;

    // A byte changed with the size and time kept; a file deleted, one cut short,
    // one replaced by a directory.
    struct stat before;
    ASSERT_EQ(stat(inst.File("ui/a.bmp").c_str(), &before), 0);
    {
        std::fstream f(inst.File("ui/a.bmp"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('#');
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, inst.File("ui/a.bmp").c_str(), times, 0), 0);
    fs::remove(inst.File("readme.txt"));
    fs::resize_file(inst.File("sound/bells.txt"), 1000);
    fs::remove(inst.File("data/font.bin"));
    fs::create_directory(inst.File("data/font.bin"));
    const ino_t bInode = Inode(inst.File("ui/b.bmp")), mapInode = Inode(inst.File("data/map.txt"));

    const ToolResult verify = Patch({"--verify"});
    EXPECT_EQ(verify.status, 1);
    for (const char* line : {"ui/a.bmp: changed content\n", "readme.txt: missing\n",
                             "sound/bells.txt: wrong size (1000 bytes instead of 3000)\n",
                             "data/font.bin: a directory where a file should be\n"})
        EXPECT_NE(verify.out.find(line), std::string::npos) << line << verify.out;
    EXPECT_EQ(verify.out.find("ui/b.bmp"), std::string::npos) << verify.out;

    const size_t from = nginx.Transfers(0).size();
    const ToolResult repair = Patch({"--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_EQ(
        PatchRequests(nginx, from, from + 5),
        (std::vector<std::string>{"/data_ui_pack.zip", "/sound_bells.txt", "/data_font.bin"}));
    EXPECT_EQ(inst.Read("ui/a.bmp"), zipfixture::Pattern(20000, 3));
    EXPECT_EQ(inst.Read("readme.txt"), "patch 10095\r\n");
    EXPECT_EQ(inst.Read("sound/bells.txt"), kFiles.at("sound_bells.txt"));
    EXPECT_EQ(inst.Read("data/font.bin"), kFiles.at("data_font.bin"));
    EXPECT_EQ(Inode(inst.File("ui/b.bmp")), bInode);
    EXPECT_EQ(Inode(inst.File("data/map.txt")), mapInode);
    EXPECT_FALSE(fs::exists(inst.File("data/ui/pack.zip")));
    sound = Patch({"--verify"});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
}

// Through the tools as operators and players run them: orv-publish sign writes the
// block files (4 KiB blocks from 16 KiB here), and orv-patch --repair fetches the
// damaged block of the plain file and the damaged entry of the 1.2 MB archive by
// range, saying so in the status line.
TEST_F(SignedSet, RepairFetchesOnlyTheDamagedBlockAndEntry) {
    zipfixture::Archive pack;
    for (int i = 0; i < 12; ++i)
        pack.entries.push_back(
            {.name = "pack/e" + std::to_string(10 + i) + ".bin", .data = Noise(100000, i)});
    const std::map<std::string, std::string> files = {
        {"data_big.bin", Noise(40000, 99)},
        {"data_pack.zip", zipfixture::Build(pack)},
    };
    Publish(files, "10050\n10095 data_big.bin\n10095 data_pack.zip\n",
            {"--block-size", "4096", "--blocks-from", "16384"});
    LoggedNginx nginx(served.path());
    Install(inst.path(), nginx.Url("/"));
    ASSERT_EQ(Patch().status, 0);
    {
        std::fstream f(inst.File("data/big.bin"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10000);
        f.put(static_cast<char>(files.at("data_big.bin")[10000] ^ 1));
    }
    fs::remove(inst.File("pack/e13.bin"));
    const ino_t other = Inode(inst.File("pack/e14.bin"));

    const size_t from = nginx.Transfers(0).size();
    const ToolResult repair = Patch({"--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_TRUE(inst.Read("data/big.bin") == files.at("data_big.bin"));
    EXPECT_TRUE(inst.Read("pack/e13.bin") == pack.entries[3].data);
    EXPECT_EQ(Inode(inst.File("pack/e14.bin")), other);
    EXPECT_NE(repair.out.find("status Repairing data/big.bin: 4.0 / 4.0 KB of damaged blocks\n"),
              std::string::npos)
        << repair.out;
    EXPECT_NE(repair.out.find("from its archive\n"), std::string::npos) << repair.out;
    // The block file, one block of the file; the archive's tail, the entry and the
    // entry's block file (it is checked by block as it is read).
    const auto sent = nginx.Transfers(from + 6);
    std::vector<std::string> asked;
    long long bytes = 0;
    for (size_t i = from; i < sent.size(); ++i) {
        const std::string& r = sent[i].request;
        if (r.find("/update1.") != std::string::npos)
            continue;
        const std::string path = r.substr(4, r.find(' ', 4) - 4);
        asked.push_back((path.find(".blocks") != std::string::npos ? "blocks" : path) + " " +
                        std::to_string(sent[i].status));
        bytes += sent[i].bytes;
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{"blocks 200", "/data_big.bin 206", "/data_pack.zip 206",
                                        "/data_pack.zip 206", "blocks 200"}));
    EXPECT_LT(bytes, 320 + 4096 + 65557 + 100000 + 800 + 1000);
    const std::string log = inst.Read("orv-launcher.log");
    EXPECT_NE(log.find("repair: data/big.bin: 1 of 10 blocks damaged (4096 bytes); 4096 bytes "
                       "fetched in 1 request"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("repair: data_pack.zip: 1 entry fetched by themselves"), std::string::npos)
        << log;

    // The check at every start repairs the same way.
    {
        std::fstream f(inst.File("data/big.bin"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(30000);
        f.put(static_cast<char>(files.at("data_big.bin")[30000] ^ 1));
    }
    const size_t again = nginx.Transfers(0).size();
    const ToolResult start = Patch();
    EXPECT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_TRUE(inst.Read("data/big.bin") == files.at("data_big.bin"));
    const auto later = nginx.Transfers(again + 3);
    ASSERT_EQ(later.size(), again + 3);
    EXPECT_EQ(later.back().request, "GET /data_big.bin HTTP/1.1");
    EXPECT_EQ(later.back().status, 206);
    EXPECT_EQ(later.back().bytes, 4096);
}

// Without a signed list the record is kept all the same: plain files with the
// SHA-256 of their bytes as they streamed in (past a megabyte on a thread of its
// own), an archive's files as they were unpacked. --verify then finds damage,
// and --repair says that nothing can restore it from the server.
TEST_F(SignedSet, UnsignedSetIsRecordedAsItLands) {
    std::map<std::string, std::string> files = kFiles;
    files["data_big.bin"] = Noise(3 << 20, 7);
    for (const auto& [name, bytes] : files)
        served.Write(name, bytes);
    served.Write("update1.htm", std::string(kManifest) + "10096 data_big.bin\n");
    LoggedNginx nginx(served.path());
    update_test::MakeInstallation(inst.path(), nginx.Url("/"));  // no key: unsigned
    ASSERT_EQ(Patch().status, 0);
    EXPECT_EQ(inst.Read("data/big.bin"), files.at("data_big.bin"));
    ToolResult sound = Patch({"--verify"});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;

    struct stat before;
    ASSERT_EQ(stat(inst.File("data/big.bin").c_str(), &before), 0);
    {
        std::fstream f(inst.File("data/big.bin"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2 << 20);
        f.put(static_cast<char>(files.at("data_big.bin")[2 << 20] ^ 1));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, inst.File("data/big.bin").c_str(), times, 0), 0);
    {
        // Same size, new time: only the hash can tell the file is still sound.
        std::ofstream(inst.File("data/map.txt"), std::ios::binary) << files.at("data_map.txt");
    }
    fs::remove(inst.File("ui/b.bmp"));
    fs::resize_file(inst.File("sound/bells.txt"), 1000);

    const ToolResult verify = Patch({"--verify"});
    EXPECT_EQ(verify.status, 1);
    for (const char* line : {"data/big.bin: changed content\n", "ui/b.bmp: missing\n",
                             "sound/bells.txt: wrong size (1000 bytes instead of 3000)\n"})
        EXPECT_NE(verify.out.find(line), std::string::npos) << line << verify.out;
    for (const char* kept : {"data/map.txt", "ui/a.bmp", "readme.txt", "data/font.bin"})
        EXPECT_EQ(verify.out.find(kept), std::string::npos) << kept << verify.out;

    const size_t from = nginx.Transfers(0).size();
    const ToolResult repair = Patch({"--repair"});
    EXPECT_NE(repair.status, 0);
    EXPECT_NE((repair.out + repair.err).find("publishes no signed list"), std::string::npos)
        << repair.out << repair.err;
    EXPECT_EQ(PatchRequests(nginx, from, from), std::vector<std::string>{});
}

// Every run starts with the quick check: a file whose size changed, and one
// deleted, are fetched again through what provides them before the (empty)
// update; nothing else is requested and sound files keep their inode.
TEST_F(SignedSet, EveryRunRepairsWhatTheQuickCheckFinds) {
    Publish(kFiles, kManifest);
    LoggedNginx nginx(served.path());
    Install(inst.path(), nginx.Url("/"));
    ASSERT_EQ(Patch().status, 0);
    fs::resize_file(inst.File("sound/bells.txt"), 10);
    fs::remove(inst.File("readme.txt"));
    const ino_t aInode = Inode(inst.File("ui/a.bmp")),
                fontInode = Inode(inst.File("data/font.bin"));

    const size_t from = nginx.Transfers(0).size();
    const ToolResult run = Patch();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(PatchRequests(nginx, from, from + 3),
              (std::vector<std::string>{"/data_ui_pack.zip", "/sound_bells.txt"}));
    EXPECT_NE(run.out.find("status Repairing game files (1 of 2)\n"), std::string::npos) << run.out;
    EXPECT_TRUE(inst.Read("sound/bells.txt") == kFiles.at("sound_bells.txt"));
    EXPECT_EQ(inst.Read("readme.txt"), "patch 10095\r\n");
    EXPECT_EQ(Inode(inst.File("ui/a.bmp")), aInode);
    EXPECT_EQ(Inode(inst.File("data/font.bin")), fontInode);
    EXPECT_EQ(RecordedVersion(inst.path()), 10096);

    // Sound now: the next run asks for nothing but the manifest and the list.
    const size_t after = nginx.Transfers(0).size();
    ASSERT_EQ(Patch().status, 0);
    EXPECT_EQ(PatchRequests(nginx, after, after + 1), std::vector<std::string>{});
}

// The download speed cap holds for a repair's downloads too: the one kept in
// orv-launcher.ini and the one given with --limit-rate.
TEST_F(SignedSet, RepairDownloadsKeepToTheSpeedCap) {
    const std::string big = Noise(512 * 1024, 13);
    Publish({{"data_big.bin", big}}, "10050\n10095 data_big.bin\n");
    LoggedNginx nginx(served.path());
    Install(inst.path(), nginx.Url("/"));
    ASSERT_EQ(Patch().status, 0);

    // 512 KB at 128 KB/s: 4 s at the cap; uncapped from nginx on 127.0.0.1 it
    // takes a few milliseconds.
    fs::remove(inst.File("data/big.bin"));
    ToolResult r = Patch({"--repair", "--limit-rate", "128K"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(r.seconds, 3.5);
    EXPECT_TRUE(inst.Read("data/big.bin") == big);

    inst.Write("orv-launcher.ini", "DownloadSpeedLimit=128K\n");
    fs::remove(inst.File("data/big.bin"));
    r = Patch({"--repair"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(r.seconds, 3.5);
    EXPECT_TRUE(inst.Read("data/big.bin") == big);
}

// A run closed after its files landed but before the version was recorded: the
// next run finds them in place and fetches nothing.
TEST_F(SignedSet, FilesAlreadyInPlaceAreNotFetchedAgain) {
    Publish(kFiles, kManifest);
    LoggedNginx nginx(served.path());
    Install(inst.path(), nginx.Url("/"));
    ASSERT_EQ(Patch().status, 0);
    std::string cfg = inst.Read("Config.bin");
    cfg[0] = static_cast<char>(10094 & 0xff);
    cfg[1] = static_cast<char>(10094 >> 8);
    inst.Write("Config.bin", cfg);
    const size_t from = nginx.Transfers(0).size();
    ASSERT_EQ(Patch().status, 0);
    EXPECT_EQ(RecordedVersion(inst.path()), 10096);
    EXPECT_EQ(PatchRequests(nginx, from, from + 2), std::vector<std::string>{});
}

// A patch larger than the installation's file system: refused before any patch
// file is requested, with both figures, and nothing changed.
TEST_F(SignedSet, PatchLargerThanTheDiskIsRefusedFirst) {
    Publish({{"data_big.bin", Noise(3u << 20, 12)}}, "10050\n10095 data_big.bin\n");
    LoggedNginx nginx(served.path());
    const std::string out = update_test::OnTmpfs(inst.path(), "2m", [&] {
        Install(inst.path(), nginx.Url("/"));
        const std::string config = inst.Read("Config.bin");
        const auto tree = update_test::InstalledTree(inst.path());
        const ToolResult r = Patch();
        std::string said = "status " + std::to_string(r.status) + "\n" + r.err;
        if (inst.Read("Config.bin") != config)
            said += "\nConfig.bin changed";
        auto after = update_test::InstalledTree(inst.path());
        // The accepted list, and the manifest and list kept for the next run's
        // conditional request: the launcher's own, kept before any patch file.
        for (const char* own :
             {"orv-launcher.sig", ".orv-kept-update1.htm", ".orv-kept-update1.sig"})
            after.erase(own);
        for (const auto& [name, bytes] : after) {
            if (!tree.count(name) || tree.at(name) != bytes)
                said += "\nchanged: " + name;
        }
        for (const auto& [name, bytes] : tree) {
            if (!after.count(name))
                said += "\nchanged: " + name + " (gone)";
        }
        return said;
    });
    if (out == "no tmpfs")
        GTEST_SKIP() << "no right to mount a tmpfs";
    EXPECT_EQ(out.rfind("status 1\n", 0), 0u) << out;
    EXPECT_NE(out.find("Not enough disk space.\nNeeded: 7 MB, free: 1 MB"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("changed"), std::string::npos) << out;
    EXPECT_EQ(PatchRequests(nginx, 0, 2), std::vector<std::string>{});
}

}  // namespace
