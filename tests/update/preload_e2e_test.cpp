// The pre-load end to end: an operator announces version 10096 with orv-publish
// preload, nginx serves it, orv-patch --preload fills the kept parts of an
// installation at 10095, and on release day the run takes them from there without
// asking for a patch file. What nginx logged is what the tests read.
//
// ORV_PRELOAD_E2E_MB (default 4) sets the size of the large coming file; the
// release-day test was also run with 300.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/unzip/zipfixture.h"
#include "tests/update/listrewrite.h"
#include "tests/update/loggednginx.h"
#include "tests/update/toolrun.h"
#include "transfer/partstore.h"
#include "trust/preloadlist.h"

namespace {

namespace fs = std::filesystem;
using update_test::InstalledTree;
using update_test::LoggedNginx;
using update_test::RecordedVersion;
using update_test::RunTool;
using update_test::ToolProcess;
using update_test::ToolResult;
using TempDir = update_test::ScratchDir;
using Tree = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

ToolResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORV_PUBLISH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

size_t BigSize() {
    const char* mb = std::getenv("ORV_PRELOAD_E2E_MB");
    const size_t n = mb && *mb ? std::strtoul(mb, nullptr, 10) : 4;
    return (n ? n : 4) << 20;
}

std::string Pattern(size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 11)) & 0xff);
    return out;
}

const std::string kSet = "10050\n10095 data_ui_pack.zip\n10095 sound_bells.txt\n";
const std::string kNext =
    kSet + "10096 data_big.bin\n10096 data_ui_pack2.zip\n10096 sound_horn.txt\n";
const std::vector<std::string> kComing = {"data_big.bin", "data_ui_pack2.zip", "sound_horn.txt"};

// ui/a.bmp as 10095 has it, and as 10096 brings it: a few bytes changed, so that a
// delta from the one to the other is worth listing.
std::string PictureA(unsigned seed) {
    std::string a = zipfixture::Pattern(1300000, 1);
    if (seed != 1)
        a.replace(650000, 16, "changed in 10096");
    return a;
}

std::string Pack(unsigned seed) {
    zipfixture::Archive a;
    a.entries.push_back({.name = "ui_a.bmp", .data = PictureA(seed), .method = 8});
    a.entries.push_back({.name = "ui_b.bmp", .data = zipfixture::Pattern(20000, seed + 1)});
    a.entries.push_back({.name = "readme.txt", .data = "pack " + std::to_string(seed) + "\r\n"});
    return zipfixture::Build(a);
}

// What each version installs over an empty installation.
Tree TreeAt(int version, size_t bigSize) {
    Tree t = {{"ui/", ""},
              {"ui/a.bmp", PictureA(1)},
              {"ui/b.bmp", zipfixture::Pattern(20000, 2)},
              {"readme.txt", "pack 1\r\n"},
              {"sound/", ""},
              {"sound/bells.txt", "ding dong\n"}};
    if (version >= 10096) {
        t["ui/a.bmp"] = PictureA(5);
        t["ui/b.bmp"] = zipfixture::Pattern(20000, 6);
        t["readme.txt"] = "pack 5\r\n";
        t["data/"] = "";
        t["data/big.bin"] = Pattern(bigSize, 9);
        t["sound/horn.txt"] = "tooot\n";
    }
    return t;
}

// An operator with two keys ("a" is the one installations trust), a served set at
// 10095 and the coming files of 10096 beside it, the coming manifest kept apart.
class PreloadTest : public ::testing::Test {
  public:  // the cases' steps take the fixture
    void SetUp() override {
        for (const char* name : {"a", "b"}) {
            const ToolResult r = Publish({"keygen", "--secret", Key(name), "--public",
                                          keys_.File(std::string(name) + ".pub")});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        served_.Write("data_ui_pack.zip", Pack(1));
        served_.Write("sound_bells.txt", "ding dong\n");
        served_.Write("update1.htm", kSet);
        Sign();
        next_.Write("update1.htm", kNext);
    }
    std::string Key(const std::string& name) const { return keys_.File(name + ".key"); }
    void Sign(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"sign", "--key", Key("a")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(served_.path());
        const ToolResult r = Publish(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void UploadComing(size_t bigSize) {
        served_.Write("data_big.bin", Pattern(bigSize, 9));
        served_.Write("data_ui_pack2.zip", Pack(5));
        served_.Write("sound_horn.txt", "tooot\n");
    }
    void Announce(const std::string& key = "a") {
        const ToolResult r = Publish({"preload", "--key", Key(key), "--manifest",
                                      next_.File("update1.htm"), served_.path()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void Release() {
        served_.Write("update1.htm", kNext);
        Sign();
    }
    // An installation at 10095, brought there by a run as a player's is.
    void Install(const LoggedNginx& nginx) {
        update_test::MakeInstallation(inst_.path(), nginx.Url("/"), 10094);
        inst_.Write("publisher.pub", keys_.Read("a.pub"));
        const ToolResult r = Patch({});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RecordedVersion(inst_.path()), 10095);
    }
    ToolResult Patch(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{ORV_PATCH_TOOL, "--dir", inst_.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv);
    }
    std::vector<std::string> PatchArgv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{ORV_PATCH_TOOL, "--dir", inst_.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Bytes the installation keeps (recorded) of a served file.
    uint64_t Kept(const LoggedNginx& nginx, const std::string& name) const {
        return transfer::PartStore(inst_.File(transfer::kPartsDirName))
            .KeptBytes(nginx.Url("/" + name));
    }
    bool HoldsWhole(const LoggedNginx& nginx, const std::string& name) const {
        const std::string bytes = served_.Read(name);
        auto hash = trust::HashBytes(bytes);
        return hash && transfer::PartStore(inst_.File(transfer::kPartsDirName))
                           .HoldsWhole(nginx.Url("/" + name), {bytes.size(), *hash});
    }
    // The tree without the launcher's records of lists.
    Tree Installed() const {
        Tree t = InstalledTree(inst_.path());
        t.erase("orv-launcher.sig");
        t.erase("orv-launcher.pre");
        t.erase("publisher.pub");
        return t;
    }

    TempDir keys_, served_, next_, inst_;
};

// nginx's requests from `from` on, as "GET /name STATUS".
std::vector<std::string> Requests(const LoggedNginx& nginx, size_t from, size_t atLeast = 0) {
    std::vector<std::string> out;
    const auto sent = nginx.Transfers(from + atLeast);
    for (size_t i = from; i < sent.size(); ++i) {
        const std::string& r = sent[i].request;
        out.push_back(r.substr(0, r.rfind(' ')) + " " + std::to_string(sent[i].status));
    }
    return out;
}

bool Requested(const std::vector<std::string>& requests, const std::string& name) {
    for (const std::string& r : requests) {
        if (r.find("GET /" + name + " ") == 0)
            return true;
    }
    return false;
}

TEST_F(PreloadTest, ReleaseDayRequestsNoPatchFileThePreloadBrought) {
    const size_t big = BigSize();
    LoggedNginx nginx(served_.path());
    ASSERT_NO_FATAL_FAILURE(Install(nginx));
    UploadComing(big);
    ASSERT_NO_FATAL_FAILURE(Announce());
    const Tree before = Installed();
    const std::string config = inst_.Read("Config.bin");
    size_t seen = nginx.Transfers(0).size();

    const ToolResult pre = Patch({"--preload"});
    ASSERT_EQ(pre.status, 0) << pre.out << pre.err;
    EXPECT_NE(pre.out.find("status Pre-loading the next update: "), std::string::npos) << pre.out;
    EXPECT_NE(pre.out.find("The next update is pre-loaded"), std::string::npos) << pre.out;
    // Only its kept parts and its record: no game file, not Config.bin.
    EXPECT_EQ(Installed(), before);
    EXPECT_EQ(inst_.Read("Config.bin"), config);
    EXPECT_TRUE(fs::exists(inst_.File("orv-launcher.pre")));
    for (const std::string& name : kComing)
        EXPECT_TRUE(HoldsWhole(nginx, name)) << name;
    const auto preloaded = Requests(nginx, seen, 4);
    EXPECT_EQ(preloaded,
              (std::vector<std::string>{"GET /update1.pre 200", "GET /data_big.bin 200",
                                        "GET /data_ui_pack2.zip 200", "GET /sound_horn.txt 200"}));

    // Before the release a normal start keeps what the valid list names.
    ASSERT_EQ(Patch({}).status, 0);
    for (const std::string& name : kComing)
        EXPECT_TRUE(HoldsWhole(nginx, name)) << name;

    ASSERT_NO_FATAL_FAILURE(Release());
    // A delta for ui/a.bmp from this very installation is offered too: the file
    // that installs it is pre-loaded, so no patch is asked for either.
    const ToolResult delta = Publish({"delta", "--key", Key("a"), "--base", inst_.path(),
                                      "--min-size", "100000", served_.path()});
    ASSERT_EQ(delta.status, 0) << delta.out << delta.err;
    ASSERT_NE(served_.Read("update1.sig").find("\ndelta ui/a.bmp "), std::string::npos)
        << delta.out;
    seen = nginx.Transfers(0).size();
    const auto start = Clock::now();
    const ToolResult run = Patch({});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::printf("release day with %zu MB pre-loaded: %.2f s\n", big >> 20, seconds);
    EXPECT_EQ(Requests(nginx, seen, 1), (std::vector<std::string>{"GET /update1.sig 200"}));
    EXPECT_EQ(RecordedVersion(inst_.path()), 10096);
    EXPECT_EQ(Installed(), TreeAt(10096, big));
    EXPECT_FALSE(fs::exists(inst_.File(transfer::kPartsDirName)));

    // The list still served names the installed version: nothing more to fetch.
    seen = nginx.Transfers(0).size();
    const ToolResult after = Patch({"--preload"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("has the announced update already"), std::string::npos) << after.out;
    EXPECT_EQ(Requests(nginx, seen, 1), (std::vector<std::string>{"GET /update1.pre 200"}));
}

// Cut at a moment nobody chose (killed), the pre-load goes on from the bytes it
// recorded: the rest is asked for with a range.
TEST_F(PreloadTest, APreloadCutHalfwayGoesOnWhereItWas) {
    LoggedNginx nginx(served_.path(), "1m");
    ASSERT_NO_FATAL_FAILURE(Install(nginx));
    UploadComing(4 << 20);
    ASSERT_NO_FATAL_FAILURE(Announce());
    const size_t seen = nginx.Transfers(0).size();
    {
        ToolProcess first(PatchArgv({"--preload"}));
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Kept(nginx, "data_big.bin") < (1u << 20) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GE(Kept(nginx, "data_big.bin"), 1u << 20);
        kill(first.pid(), SIGKILL);
        EXPECT_EQ(first.Wait().status, 128 + SIGKILL);
    }
    const uint64_t kept = Kept(nginx, "data_big.bin");
    ASSERT_LT(kept, 4u << 20);

    const ToolResult again = Patch({"--preload"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    for (const std::string& name : kComing)
        EXPECT_TRUE(HoldsWhole(nginx, name)) << name;
    const auto sent = nginx.Transfers(seen + 5);
    std::vector<long long> bigBytes;
    std::vector<int> bigStatus;
    for (size_t i = seen; i < sent.size(); ++i) {
        if (sent[i].request.find("/data_big.bin ") != std::string::npos) {
            bigStatus.push_back(sent[i].status);
            bigBytes.push_back(sent[i].bytes);
        }
    }
    ASSERT_EQ(bigStatus.size(), 2u);
    EXPECT_EQ(bigStatus[1], 206);
    EXPECT_EQ(static_cast<uint64_t>(bigBytes[1]), (4u << 20) - kept);
}

// A pre-load holds no lock a run waits for: an update that starts takes the
// installation and the pre-load stops within 2 s, to go on next time; a second
// pre-load meanwhile ends at once.
TEST_F(PreloadTest, AnUpdateThatStartsTakesOverWithinTwoSeconds) {
    LoggedNginx nginx(served_.path(), "1m");
    ASSERT_NO_FATAL_FAILURE(Install(nginx));
    UploadComing(8 << 20);
    ASSERT_NO_FATAL_FAILURE(Announce());
    ToolProcess preload(PatchArgv({"--preload"}));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Kept(nginx, "data_big.bin") == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(Kept(nginx, "data_big.bin"), 0u);

    const ToolResult second = Patch({"--preload"});
    EXPECT_EQ(second.status, 3) << second.out << second.err;
    EXPECT_NE(second.out.find("Another pre-load of this game is running."), std::string::npos)
        << second.out;

    const auto updateStart = Clock::now();
    ToolProcess update(PatchArgv({}));
    const ToolResult stopped = preload.Wait(std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(Clock::now() - updateStart).count();
    EXPECT_EQ(stopped.status, 3) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("an update of this game has started"), std::string::npos)
        << stopped.out;
    EXPECT_LT(took, 2.0);
    const ToolResult updated = update.Wait();
    EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
    EXPECT_GT(Kept(nginx, "data_big.bin"), 0u) << "what it brought stays for next time";
}

// Nothing from a list that fails a check is used, and on release day the run
// fetches the files as it always did; neither is a file whose bytes on release day
// are not those the list named.
TEST_F(PreloadTest, NothingFromARefusedListIsUsed) {
    struct Case {
        const char* name;
        std::function<void(PreloadTest&)> announce;
        bool preloadRefused;  // orv-patch --preload fails with the refusal
        // Between the pre-load and the release.
        std::function<void(PreloadTest&)> beforeRelease;
        std::vector<std::string> fetchedOnReleaseDay;
    };
    auto rewritten = [](const std::function<void(trust::PreloadList&)>& change,
                        const char* key = "a") {
        return [=](PreloadTest& t) {
            t.Announce();
            update_test::RewritePreloadList(t.served_.File("update1.pre"), t.Key(key), change);
        };
    };
    auto announced = [](PreloadTest& t) { t.Announce(); };
    const Case cases[] = {
        {"unsigned",
         [](PreloadTest& t) {
             t.Announce();
             std::string bytes = t.served_.Read("update1.pre");
             bytes.replace(bytes.rfind("signature ed25519 ") + 18, 8, "00000000");
             t.served_.Write("update1.pre", bytes);
         },
         true, nullptr, kComing},
        {"expired",
         rewritten([](trust::PreloadList& l) { l.list.expires = std::time(nullptr) - 60; }), true,
         nullptr, kComing},
        {"signed by a key not trusted", rewritten([](trust::PreloadList&) {}, "b"), true, nullptr,
         kComing},
        {"a file with other bytes on release day",
         announced,
         false,
         [](PreloadTest& t) {
             // Not what an operator should do (the history refuses it), and so
             // nothing a launcher may trust the name for.
             fs::remove(t.served_.File("update1.history"));
             t.served_.Write("sound_horn.txt", "TOOOT\n");
         },
         {"sound_horn.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(inst_.path()))
            fs::remove_all(e.path());
        LoggedNginx nginx(served_.path());
        ASSERT_NO_FATAL_FAILURE(Install(nginx));
        UploadComing(2 << 20);
        c.announce(*this);
        size_t seen = nginx.Transfers(0).size();
        const ToolResult pre = Patch({"--preload"});
        if (c.preloadRefused) {
            EXPECT_EQ(pre.status, 1) << pre.out << pre.err;
            EXPECT_NE(pre.err.find("The pre-load list is refused"), std::string::npos) << pre.err;
            EXPECT_EQ(Requests(nginx, seen, 1), (std::vector<std::string>{"GET /update1.pre 200"}));
            EXPECT_FALSE(fs::exists(inst_.File("orv-launcher.pre")));
        } else {
            EXPECT_EQ(pre.status, 0) << pre.out << pre.err;
        }
        if (c.beforeRelease)
            c.beforeRelease(*this);
        ASSERT_NO_FATAL_FAILURE(Release());
        seen = nginx.Transfers(0).size();
        const ToolResult run = Patch({});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto requests = Requests(nginx, seen, 1 + c.fetchedOnReleaseDay.size());
        for (const std::string& name : kComing) {
            const bool expected =
                std::find(c.fetchedOnReleaseDay.begin(), c.fetchedOnReleaseDay.end(), name) !=
                c.fetchedOnReleaseDay.end();
            EXPECT_EQ(Requested(requests, name), expected) << name;
        }
        EXPECT_EQ(RecordedVersion(inst_.path()), 10096);
        Tree expected = TreeAt(10096, 2 << 20);
        expected["sound/horn.txt"] = served_.Read("sound_horn.txt");
        EXPECT_EQ(Installed(), expected);
        // The next case starts from the set at 10095 again.
        served_.Write("update1.htm", kSet);
        fs::remove(served_.File("update1.pre"));
        served_.Write("sound_horn.txt", "tooot\n");
        fs::remove(served_.File("update1.history"));
        ASSERT_NO_FATAL_FAILURE(Sign());
    }
}

// Kept parts wait for the release while a valid list names them; a list withdrawn
// takes them away at the next pre-load, one that expired at the next start; an
// older list replayed after a withdrawal is still refused.
TEST_F(PreloadTest, PartsGoWhenTheListIsWithdrawnOrExpires) {
    LoggedNginx nginx(served_.path());
    ASSERT_NO_FATAL_FAILURE(Install(nginx));
    UploadComing(2 << 20);
    ASSERT_NO_FATAL_FAILURE(Announce());
    const std::string first = served_.Read("update1.pre");
    ASSERT_NO_FATAL_FAILURE(Announce());  // serial 2
    ASSERT_EQ(Patch({"--preload"}).status, 0);
    ASSERT_TRUE(HoldsWhole(nginx, "data_big.bin"));

    // Withdrawn: the parts of what is no longer coming go.
    fs::remove(served_.File("update1.pre"));
    const ToolResult withdrawn = Patch({"--preload"});
    EXPECT_EQ(withdrawn.status, 0) << withdrawn.err;
    EXPECT_NE(withdrawn.out.find("No next update is announced."), std::string::npos);
    for (const std::string& name : kComing)
        EXPECT_EQ(Kept(nginx, name), 0u) << name;
    // The serial it had stays the floor: the older list is refused.
    served_.Write("update1.pre", first);
    const ToolResult replayed = Patch({"--preload"});
    EXPECT_EQ(replayed.status, 1);
    EXPECT_NE(replayed.err.find("older (serial 1)"), std::string::npos) << replayed.err;
    EXPECT_EQ(Kept(nginx, "data_big.bin"), 0u);

    // Announced again and pre-loaded; then the kept list expires before any start.
    ASSERT_NO_FATAL_FAILURE(Announce());  // serial 3
    ASSERT_EQ(Patch({"--preload"}).status, 0);
    ASSERT_TRUE(HoldsWhole(nginx, "data_big.bin"));
    update_test::RewritePreloadList(inst_.File("orv-launcher.pre"), Key("a"),
                                    [](trust::PreloadList& l) { l.list.expires = 1000000; });
    ASSERT_EQ(Patch({}).status, 0);
    for (const std::string& name : kComing)
        EXPECT_EQ(Kept(nginx, name), 0u) << name;
}

// Without a trusted key nothing is asked for and nothing kept: a pre-load is only
// ever of signed files.
TEST_F(PreloadTest, WithoutATrustedKeyNothingIsPreloaded) {
    LoggedNginx nginx(served_.path());
    ASSERT_NO_FATAL_FAILURE(Install(nginx));
    UploadComing(2 << 20);
    ASSERT_NO_FATAL_FAILURE(Announce());
    fs::remove(inst_.File("publisher.pub"));
    const size_t seen = nginx.Transfers(0).size();
    const ToolResult r = Patch({"--preload"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no publisher key is trusted"), std::string::npos) << r.err;
    EXPECT_EQ(nginx.Transfers(0).size(), seen);
    EXPECT_FALSE(fs::exists(inst_.File(transfer::kPartsDirName)));
}

// A disk that could not take the coming version with room to spare afterwards is
// not filled by its pre-load: nothing coming is asked for, nothing kept. The
// installation is on a small tmpfs of its own (a mount namespace of a child).
TEST_F(PreloadTest, NoPreloadThatWouldLeaveTooLittleRoomForTheRelease) {
    LoggedNginx nginx(served_.path());
    UploadComing(1 << 20);
    ASSERT_NO_FATAL_FAILURE(Announce());
    // Room for the coming files many times over, not for the margin beside them.
    const std::string out = update_test::OnTmpfs(inst_.path(), "40m", [&]() -> std::string {
        update_test::MakeInstallation(inst_.path(), nginx.Url("/"), 10094);
        inst_.Write("publisher.pub", keys_.Read("a.pub"));
        if (Patch({}).status != 0)
            return "no installation";
        const ToolResult r = Patch({"--preload"});
        return "status " + std::to_string(r.status) + "\n" + r.err +
               (fs::exists(inst_.File(transfer::kPartsDirName)) ? "\nparts kept" : "");
    });
    if (out == "no tmpfs")
        GTEST_SKIP() << "no right to mount a tmpfs";
    EXPECT_EQ(out.rfind("status 1\n", 0), 0u) << out;
    EXPECT_NE(out.find("Not enough disk space to pre-load the next update and still install it.\n"
                       "Needed: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("parts kept"), std::string::npos) << out;
    const auto requests = Requests(nginx, 0);
    for (const std::string& name : kComing)
        EXPECT_FALSE(Requested(requests, name)) << name;
    EXPECT_TRUE(Requested(requests, "update1.pre"));
}

}  // namespace
