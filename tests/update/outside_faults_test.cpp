// What an outside test of hostile archives, hostile servers and odd installations
// found, one row per fault, each run through orv-patch as a player's launcher would
// run it: every row must end in the sound behaviour (a refusal that says why and
// changes nothing, or the right tree), never in a failure reported as success.
//
// ORV_PATCH_UNDER_TEST in the environment replaces the orv-patch that is run (to
// show the rows failing against an older build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/unzip/zipfixture.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"

namespace {

namespace fs = std::filesystem;
using update_test::InstalledTree;
using update_test::RunTool;
using update_test::ServerProcess;
using TempDir = update_test::ScratchDir;
using update_test::RecordedVersion;
using zipfixture::Archive;
using Tree = std::map<std::string, std::string>;

std::string OrvPatch() {
    const char* other = std::getenv("ORV_PATCH_UNDER_TEST");
    return other && *other ? other : ORV_PATCH_TOOL;
}

bool HasByte(const std::string& s, char c) {
    return s.find(c) != std::string::npos;
}

struct Row {
    const char* fault;
    // The server's files; the manifest is "update1.htm".
    std::map<std::string, std::string> served;
    // Rules for the fault server (servers.py --rule); none: nginx serves the files.
    std::vector<std::string> rules;
    // Files of the installation before the run, beside Config.bin and Settings.txt.
    std::map<std::string, std::string> installed;
    // Runs before orv-patch, with the installation's path (a FIFO, say).
    std::function<void(const std::string&)> prepare;
    // What must hold afterwards.
    std::function<void(const update_test::ToolResult&, const std::string& inst,
                       const std::vector<std::string>& requests)>
        check;
    int limitSeconds = 60;
};

std::string Manifest(const std::string& lines) {
    return "10050\n" + lines;
}

std::string Zip(std::vector<zipfixture::Entry> entries) {
    Archive a;
    a.entries = std::move(entries);
    return zipfixture::Build(a);
}

// 70,000 one-byte entries: the end record's 16-bit count says 4,464.
std::string WrappedCount() {
    Archive a;
    for (int i = 0; i < 70000; ++i)
        a.entries.push_back({.name = "many/" + std::to_string(i), .data = "x"});
    return zipfixture::Build(a);
}

// Eight entries whose central headers all point at the first one's data: eight
// times the data from one stream.
std::string Overlapping() {
    Archive a;
    const std::string data = zipfixture::Pattern(200000, 7);
    for (int i = 0; i < 8; ++i)
        a.entries.push_back(
            {.name = "bomb" + std::to_string(i), .data = data, .method = 8, .cdLocalOffset = 0});
    return zipfixture::Build(a);
}

std::vector<Row> Rows() {
    std::vector<Row> rows;

    rows.push_back({.fault = "a version above 32767 is an invalid patch list, not a cut one",
                    .served = {{"update1.htm", Manifest("10095 a.txt\n40000 b.txt\n")},
                               {"a.txt", "a"},
                               {"b.txt", "b"}},
                    .check = [](const auto& r, const std::string& inst, const auto& requests) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("Invalid patch list.(update1.htm)"), std::string::npos)
                            << r.err;
                        EXPECT_EQ(requests, std::vector<std::string>{"GET /update1.htm HTTP/1.1"});
                        EXPECT_EQ(RecordedVersion(inst), 10094);
                    }});

    rows.push_back(
        {.fault = "an HTML page (a captive portal) is no manifest",
         .served =
             {{"update1.htm",
               "\r\n  <!DOCTYPE html><html><body>Sign in to the hotel network</body></html>"}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("HTML"), std::string::npos) << r.err;
             EXPECT_EQ(r.out.find("status Version"), std::string::npos) << r.out;
             EXPECT_EQ(RecordedVersion(inst), 10094);
         }});

    rows.push_back(
        {.fault = "an archive of 70,000 entries whose count has wrapped is refused whole",
         .served = {{"update1.htm", Manifest("10095 many.zip\n")}, {"many.zip", WrappedCount()}},
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 EXPECT_EQ(r.status, 1);
                 EXPECT_NE(r.err.find("Can't extract file: many.zip"), std::string::npos) << r.err;
                 EXPECT_EQ(RecordedVersion(inst), 10094);
                 EXPECT_EQ(InstalledTree(inst), Tree{});
             },
         .limitSeconds = 120});

    rows.push_back(
        {.fault = "entries whose data overlap are refused",
         .served = {{"update1.htm", Manifest("10095 bomb.zip\n")}, {"bomb.zip", Overlapping()}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Can't extract file: bomb.zip"), std::string::npos) << r.err;
             EXPECT_EQ(RecordedVersion(inst), 10094);
             EXPECT_EQ(InstalledTree(inst), Tree{});
         }});

    rows.push_back(
        {.fault = "an entry that bears its archive's own path is kept",
         .served = {{"update1.htm", Manifest("10095 pack.zip\n")},
                    {"pack.zip", Zip({{.name = "pack.zip", .data = "the entry"},
                                      {.name = "f.txt", .data = "f"}})}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(InstalledTree(inst), (Tree{{"pack.zip", "the entry"}, {"f.txt", "f"}}));
             EXPECT_EQ(RecordedVersion(inst), 10095);
         }});

    rows.push_back(
        {.fault = "a server that trickles a few bytes a second is cut off",
         .served = {{"update1.htm", Manifest("10095 slow.txt\n")},
                    {"slow.txt", std::string(400, 's')}},
         .rules = {"slow=chunk=1&delay_ms=400"},
         .installed = {{"slow.txt", "old"}},
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 EXPECT_EQ(r.status, 1);
                 EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos)
                     << r.err;
                 EXPECT_LT(r.seconds, 120)
                     << "cut off by the low-speed rule, not by the body's end";
                 EXPECT_EQ(InstalledTree(inst), (Tree{{"slow.txt", "old"}}));
                 EXPECT_EQ(RecordedVersion(inst), 10094);
             },
         .limitSeconds = 150});

    rows.push_back(
        {.fault = "a body in an encoding nobody asked for is never installed",
         .served = {{"update1.htm", Manifest("10095 g.txt\n")}, {"g.txt", std::string(3000, 'g')}},
         .rules = {"g.txt=encoding=gzip"},
         .installed = {{"g.txt", "old"}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("gzip"), std::string::npos) << r.err;
             EXPECT_EQ(InstalledTree(inst), (Tree{{"g.txt", "old"}}));
             EXPECT_EQ(RecordedVersion(inst), 10094);
         }});

    rows.push_back({.fault = "names from the server reach the terminal escaped",
                    .served = {{"update1.htm", Manifest("10095 esc.zip\n")},
                               {"esc.zip", Zip({{.name = "ok.txt", .data = "ok"},
                                                {.name = "../\x1b]0;owned\x07\x9b"
                                                         "2J",
                                                 .data = "x"}})}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("Can't extract file: esc.zip"), std::string::npos)
                            << r.err;
                        for (char c : {'\x1b', '\x07', '\x9b'}) {
                            EXPECT_FALSE(HasByte(r.err, c)) << r.err;
                            EXPECT_FALSE(HasByte(r.out, c)) << r.out;
                        }
                        EXPECT_EQ(InstalledTree(inst), Tree{});
                    }});

    rows.push_back({.fault = "a failed archive and the folder its download made do not stay",
                    .served = {{"update1.htm", Manifest("10095 newdir_bad.zip\n")},
                               {"newdir_bad.zip",
                                Zip({{.name = "a.txt", .data = "a", .cdCrc = 1, .lhCrc = 1}})}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("Can't extract file"), std::string::npos) << r.err;
                        EXPECT_EQ(InstalledTree(inst), Tree{});
                        EXPECT_EQ(RecordedVersion(inst), 10094);
                    }});

    rows.push_back({.fault = "an unpacked archive leaves no empty folder behind",
                    .served = {{"update1.htm", Manifest("10095 sub_good.zip\n")},
                               {"sub_good.zip", Zip({{.name = "top.txt", .data = "top"}})}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 0) << r.err;
                        EXPECT_EQ(InstalledTree(inst), (Tree{{"top.txt", "top"}}));
                    }});

    rows.push_back({.fault = "a FIFO as Config.bin does not hang the run",
                    .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
                    .prepare =
                        [](const std::string& inst) {
                            fs::remove(inst + "/Config.bin");
                            ASSERT_EQ(mkfifo((inst + "/Config.bin").c_str(), 0644), 0);
                        },
                    .check =
                        [](const auto& r, const std::string& inst, const auto&) {
                            EXPECT_NE(r.status, -1) << "still running at the limit";
                            // A Config.bin that cannot be read as a file is made anew,
                            // as when it is missing; a FIFO holds no settings to lose.
                            struct stat st;
                            ASSERT_EQ(lstat((inst + "/Config.bin").c_str(), &st), 0);
                            EXPECT_TRUE(S_ISREG(st.st_mode));
                            EXPECT_EQ(st.st_size, 32);
                        },
                    .limitSeconds = 30});

    rows.push_back(
        {.fault = "a FIFO as Settings.txt does not hang the run",
         .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
         .prepare =
             [](const std::string& inst) {
                 fs::remove(inst + "/Settings.txt");
                 ASSERT_EQ(mkfifo((inst + "/Settings.txt").c_str(), 0644), 0);
             },
         .check = [](const auto& r, const std::string&,
                     const auto&) { EXPECT_NE(r.status, -1) << "still running at the limit"; },
         .limitSeconds = 60});
    rows.push_back({.fault = "a kept part whose bytes changed on the disk is not resumed over",
                    .served = {{"update1.htm", Manifest("10095 data_big.bin\n")},
                               {"data_big.bin", zipfixture::Noise(3 << 20, 5)}},
                    .rules = {"big=etag=\"v1\"&ranges=1&drop_once=1500000"},
                    .prepare =
                        [](const std::string& inst) {
                            // A run cut off by its server keeps a part; then one of its bytes
                            // changes (a bad sector, a torn write).
                            const auto cut = RunTool({OrvPatch(), "--dir", inst});
                            ASSERT_EQ(cut.status, 1) << cut.err;
                            std::string part;
                            for (const auto& e : fs::directory_iterator(inst + "/.orv-parts")) {
                                if (e.path().extension() == ".part")
                                    part = e.path().string();
                            }
                            ASSERT_FALSE(part.empty());
                            ASSERT_GT(fs::file_size(part), 1000000u);
                            std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
                            f.seekg(1000);
                            const char c = static_cast<char>(f.get());
                            f.seekp(1000);
                            f.put(static_cast<char>(~c));
                        },
                    .check =
                        [](const auto& r, const std::string& inst, const auto& requests) {
                            EXPECT_EQ(r.status, 0) << r.err;
                            EXPECT_TRUE(InstalledTree(inst).at("data/big.bin") ==
                                        zipfixture::Noise(3 << 20, 5))
                                << "the changed byte was installed";
                            EXPECT_EQ(RecordedVersion(inst), 10095);
                            EXPECT_EQ(requests.size(), 4u);  // the manifest and the file, twice
                        }});
    return rows;
}

TEST(OutsideFaults, EachEndsInTheSoundBehaviour) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.fault);
        TempDir served, inst;
        for (const auto& [name, bytes] : row.served)
            served.Write(name, bytes);
        std::vector<std::string> args;
        for (const std::string& rule : row.rules) {
            args.push_back("--rule");
            args.push_back(rule);
        }
        ServerProcess server(row.rules.empty() ? "nginx" : "fault", served.path(), args);
        update_test::MakeInstallation(inst.path(), server.Url("/"), 10094, row.installed);
        if (row.prepare)
            row.prepare(inst.path());
        const auto result =
            RunTool({OrvPatch(), "--dir", inst.path()}, std::chrono::seconds(row.limitSeconds));
        row.check(result, inst.path(), server.Requests());
        // Whatever happened, nothing half-written stays.
        for (const auto& [name, bytes] : InstalledTree(inst.path()))
            EXPECT_EQ(name.find(".orv-part"), std::string::npos) << name;
    }
}

// An installation on a file system that fills during a download whose size the
// server does not announce (so that no check beforehand can see it coming): the
// lack of space is said on standard error, as the box's first line with the
// reason under it, and in the log; the version stays and nothing half-written is
// left. Needs the right to mount a small tmpfs.
TEST(OutsideFaults, AFullDiskSaysSoAndChangesNothing) {
    TempDir served, mountPoint;
    if (mount("orv-test", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};
    served.Write("update1.htm", Manifest("10095 data_big.bin\n"));
    served.Write("data_big.bin", std::string(3 << 20, 'b'));
    ServerProcess server("fault", served.path(), {"--rule", "big=cl=none"});
    const std::string inst = mountPoint.path() + "/game";
    update_test::MakeInstallation(inst, server.Url("/"), 10094, {{"data/big.bin", "old"}});

    const auto r = RunTool({OrvPatch(), "--dir", inst});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Not enough disk space.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    std::ifstream logFile(inst + "/orv-launcher.log");
    const std::string log(std::istreambuf_iterator<char>(logFile), {});
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(RecordedVersion(inst), 10094);
    const auto tree = InstalledTree(inst);
    EXPECT_EQ(tree.at("data/big.bin"), "old");
    for (const auto& [name, bytes] : tree)
        EXPECT_EQ(name.find(".orv-part"), std::string::npos) << name;
}

// A small tmpfs for an installation that runs out of space; unmounted at the end.
// Needs the right to mount one.
class SmallDisk {
  public:
    explicit SmallDisk(const char* size) {
        const std::string options = std::string("size=") + size;
        mounted_ = mount("orv-test", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        why_ = mounted_ ? "" : std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// Bytes kept in .orv-parts (0 when there is no such folder).
uintmax_t KeptPartBytes(const std::string& inst) {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inst + "/.orv-parts", ec))
        bytes += e.is_regular_file() ? e.file_size() : 0;
    return bytes;
}

// A disk that fills during a download the space check could not count (its server
// answers no HEAD) leaves a kept part behind; that part must not block the next
// runs: not when the same file is asked for again, and not once the manifest names
// it no more.
TEST(OutsideFaults, AKeptPartOfAFullDiskBlocksNoLaterRun) {
    SmallDisk disk("6m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    TempDir served;
    served.Write("update1.htm", Manifest("10095 data_big.bin\n"));
    served.Write("data_big.bin", zipfixture::Noise(10 << 20, 3));
    served.Write("small.txt", "small");
    ServerProcess server("fault", served.path(), {"--rule", "big=etag=\"v1\""});
    const std::string inst = disk.path() + "/game";
    update_test::MakeInstallation(inst, server.Url("/"), 10094, {{"data/big.bin", "old"}});

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto r = RunTool({OrvPatch(), "--dir", inst});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("Can't save patch information"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Not enough disk space.\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(RecordedVersion(inst), 10094);
        EXPECT_EQ(InstalledTree(inst).at("data/big.bin"), "old");
    }
    served.Write("update1.htm", Manifest("10095 small.txt\n"));
    const auto r = RunTool({OrvPatch(), "--dir", inst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RecordedVersion(inst), 10095);
    EXPECT_EQ(InstalledTree(inst),
              (Tree{{"data/", ""}, {"data/big.bin", "old"}, {"small.txt", "small"}}));
    EXPECT_FALSE(fs::exists(inst + "/.orv-parts"));
}

// Takes every free byte of the file system that holds `path`, in a file there.
void FillUp(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    close(fd);
    ASSERT_EQ(err, ENOSPC);
}

// Something else fills the disk after a run kept a part (cut off by its server):
// when dropping the part makes the room a run needs, it goes and the version is
// recorded; when it would not, the run says how much room it needs, with the
// figures, and the part stays to be resumed.
TEST(OutsideFaults, ADiskTooFullForTheRecordDropsKeptPartsOrSaysHowFull) {
    const struct {
        const char* what;
        size_t kept;
        bool dropped;
    } cases[] = {
        {"a part too small to make room", 2000000, false},
        {"a part that makes room", 5000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallDisk disk("8m");
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
        TempDir served;
        served.Write("update1.htm", Manifest("10095 data_big.bin\n"));
        served.Write("data_big.bin", zipfixture::Noise(6 << 20, 4));
        served.Write("small.txt", "small");
        ServerProcess server("fault", served.path(),
                             {"--rule", "big=etag=\"v1\"&drop=" + std::to_string(c.kept)});
        const std::string inst = disk.path() + "/game";
        update_test::MakeInstallation(inst, server.Url("/"), 10094);
        const auto cut = RunTool({OrvPatch(), "--dir", inst});
        ASSERT_EQ(cut.status, 1) << cut.err;
        const uintmax_t kept = KeptPartBytes(inst);
        ASSERT_GE(kept, c.kept);
        FillUp(disk.path() + "/filler");

        served.Write("update1.htm", Manifest("10095 small.txt\n"));
        const auto r = RunTool({OrvPatch(), "--dir", inst});
        if (c.dropped) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(RecordedVersion(inst), 10095);
            EXPECT_EQ(InstalledTree(inst), (Tree{{"small.txt", "small"}}));
            EXPECT_FALSE(fs::exists(inst + "/.orv-parts"));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Not enough disk space.\nNeeded: 4 MB, free: 0 MB"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(RecordedVersion(inst), 10094);
            EXPECT_EQ(KeptPartBytes(inst), kept);
            EXPECT_EQ(InstalledTree(inst), Tree{});
        }
    }
}

}  // namespace
