// CGetHttp::Download and MakeDirsForPath against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testhooks.h"
#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "transfer/filereceiver.h"
#include "transfer/gethttp.h"
#include "transfer/httpoptions.h"
#include "update/launcherstate.h"
#include "update/runprogress.h"
#include "update/runstop.h"

namespace {

using testing_support::ScratchInstallDir;
using update_test::Pattern;
using update_test::RecordingWindow;
using update_test::ServerProcess;

// A download as the run makes one: the window's file bar moves with it, and the
// run's stop (g_bPatchActive) ends it.
platform::Expected<transfer::Landed> Fetch(CGetHttp& client, const std::string& url,
                                           const std::string& local, IPatchWindow& window) {
    // Lives until Download has returned, because the request holds only its address.
    FileBar bar(&window, RunStop());
    return client.Download({url, local, nullptr, nullptr, &bar, RunStop()});
}

// Why a download failed; "" when it did not.
std::string Reason(const platform::Expected<transfer::Landed>& got) {
    return got ? std::string() : got.error().Message();
}

// Names of temporaries left anywhere below `dir`.
std::vector<std::string> Leftovers(const ScratchInstallDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        // Matches the marker anywhere in the file name, so whatever stands before or after it does
        // not matter.
        if (e.path().filename().string().find(".orv-part") != std::string::npos)
            out.push_back(e.path().string());
    }
    return out;
}

// Gives each test a scratch directory, a recording window and a client of its own, while one fault
// server serves the whole suite. SetUp marks the run as active and shortens the transfer limits;
// TearDown undoes both, since they are global and would otherwise reach later tests.
class DownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault = new ServerProcess("fault"); }
    static void TearDownTestSuite() {
        delete fault;
        fault = nullptr;
    }
    void SetUp() override {
        g_bPatchActive = 1;
        saved = transfer::GetHttpLimits();
        transfer::HttpLimits limits = saved;
        limits.connectSeconds = 10;
        // Short enough that the cases which stall or trickle end in seconds.
        limits.lowSpeedSeconds = 2;  // below 1 KB/s for 2 s fails
        transfer::SetHttpLimits(limits);
    }
    void TearDown() override {
        g_bPatchActive = 0;
        transfer::SetHttpLimits(saved);
    }
    platform::Expected<transfer::Landed> Download(const std::string& query,
                                                  const std::string& local) {
        return Fetch(http, fault->Url("/f?" + query), local, window);
    }
    // The server's log runs on through the suite, so a test compares this count before and after
    // its own downloads instead of expecting a fixed number.
    size_t RequestCount() const { return fault->Requests().size(); }
    // Every file request's head: a GET over HTTP/1.1 that bypasses caches, with the
    // program's name as its agent, and nothing asked for beyond that (no range, no
    // encoding, no credentials).
    static std::string FileHead(const std::string& path) {
        // The no-cache pair belongs here because Fetch passes no listed file, so there is no hash
        // to check a cached copy by.
        return "GET " + path +
               " HTTP/1.1\r\n"
               "Host: 127.0.0.1:" +
               std::to_string(fault->port()) +
               "\r\n"
               "User-Agent: update_tests\r\n"
               "Accept: */*\r\n"
               "Cache-Control: no-cache\r\n"
               "Pragma: no-cache\r\n"
               "\r\n";
    }
    static ServerProcess* fault;
    transfer::HttpLimits saved;
    ScratchInstallDir dir;
    RecordingWindow window;
    CGetHttp http;
};
ServerProcess* DownloadTest::fault = nullptr;

// For a case where timing decides how far the bar gets. The value cannot clash with a real
// position, since positions start at 0 and only rise.
constexpr int kAnyPosition = -1;

// Runs one table of server behaviours through the same client and checks everything a download
// leaves behind: its result, the local file, the bar's positions, the failure message, temporaries
// and the exact requests sent. Because the client is shared, a failed transfer must not spoil the
// case after it.
TEST_F(DownloadTest, ResultsFileProgressReasonAndRequestHeads) {
    const std::optional<std::string> absent;
    struct Case {
        const char* what;
        std::string query;
        std::optional<std::string> before;  // local file before the call
        int result;                         // 1: in place (or nothing to fetch), 0: failed
        std::optional<std::string> after;
        // The expected numbers are the bytes received divided by a step, rounded down. The step is
        // the announced length divided by 32, but at least 1, or 32768 when no length is
        // announced. For 5000 bytes of an announced 6000 the step is 187 and the bar ends at 26;
        // 1000 of 5000 with step 156 gives 6; 70000 without a length gives 2.
        int lastPosition;                    // the bar's last position, or kAnyPosition
        std::string reason;                  // in the failure's message; "" for none
        std::vector<std::string> requested;  // paths asked for; {} : "/f?" + query
    } cases[] = {
        {"100 bytes: step 3, ends at 33", "len=100", "old", 1, Pattern(100), 33, "", {}},
        {"20 bytes: step 1, ends at 20", "len=20", absent, 1, Pattern(20), 20, "", {}},
        {"63 bytes: ends at 63", "len=63", absent, 1, Pattern(63), 63, "", {}},
        {"no Content-Length: step 32768", "len=100&cl=none", absent, 1, Pattern(100), 0, "", {}},
        {"no Content-Length, 70000 bytes",
         "len=70000&cl=none",
         absent,
         1,
         Pattern(70000),
         2,
         "",
         {}},
        {"Content-Length 0 leaves the old file", "len=0", "old", 1, "old", 0, "", {}},
        {"Content-Length 0 creates nothing", "len=0", absent, 1, absent, 0, "", {}},
        {"404 keeps the old file", "len=50&status=404", "old", 0, "old", 0, "HTTP status 404", {}},
        {"404 without body is no success",
         "len=0&status=404",
         absent,
         0,
         absent,
         0,
         "HTTP status 404",
         {}},
        {"500", "len=50&status=500", absent, 0, absent, 0, "HTTP status 500", {}},
        {"401 leaves no file", "len=50&status=401", absent, 0, absent, 0, "HTTP status 401", {}},
        {"407 leaves the old file", "len=50&status=407", "old", 0, "old", 0, "HTTP status 407", {}},
        {"body shorter than announced",
         "len=5000&cl=6000&drop=5000",
         "old",
         0,
         "old",
         26,
         "transfer closed with 1000 bytes remaining to read",
         {}},
        {"connection drops mid-body",
         "len=5000&drop=1000",
         "old",
         0,
         "old",
         6,
         "transfer closed with 4000 bytes remaining to read",
         {}},
        {"server stalls mid-body",
         "len=5000&stall=1000",
         absent,
         0,
         absent,
         6,
         "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds",
         {}},
        {"a trickle below 1 KB/s fails",
         "len=5000&chunk=100&delay_ms=200",
         "old",
         0,
         "old",
         kAnyPosition,
         "Operation too slow. Less than 1024 bytes/sec",
         {}},
        {"a transfer above 1 KB/s is slow, not stalled",
         "len=8000&chunk=800&delay_ms=200",
         "old",
         1,
         Pattern(8000),
         32,
         "",
         {}},
        {"redirect is followed",
         "status=302&location=/g%3Flen%3D100",
         "old",
         1,
         Pattern(100),
         33,
         "",
         {"/f?status=302&location=/g%3Flen%3D100", "/g?len=100"}},
        {"206 with the whole file",
         "len=100&status=206&range=bytes%200-99/100",
         "old",
         1,
         Pattern(100),
         33,
         "",
         {}},
        {"206 with a part of the file",
         "len=100&status=206&range=bytes%200-99/1000",
         "old",
         0,
         "old",
         0,
         "a part of the file (Content-Range: bytes 0-99/1000)",
         {}},
        {"206 from the middle",
         "len=100&status=206&range=bytes%20100-199/200",
         "old",
         0,
         "old",
         0,
         "a part of the file (Content-Range: bytes 100-199/200)",
         {}},
        {"206 without Content-Range",
         "len=100&status=206",
         absent,
         0,
         absent,
         0,
         "a part of the file (no Content-Range)",
         {}},
        {"gzip nobody asked for is not the file",
         "len=100&encoding=gzip",
         "old",
         0,
         "old",
         0,
         "the server sent the body gzip-encoded, which nothing asked for",
         {}},
        {"nor is br", "len=100&encoding=br", absent, 0, absent, 0, "br-encoded", {}},
        {"an encoding listed after identity",
         "len=100&encoding=identity,%20gzip",
         "old",
         0,
         "old",
         0,
         "gzip-encoded",
         {}},
        {"an error page's encoding does not hide its status",
         "len=100&status=404&encoding=gzip",
         "old",
         0,
         "old",
         0,
         "HTTP status 404",
         {}},
        {"identity is the body as it is",
         "len=100&encoding=identity",
         "old",
         1,
         Pattern(100),
         33,
         "",
         {}},
        {"a transfer coding other than chunked, which nothing asked for",
         "len=100&te=gzip",
         "old",
         0,
         "old",
         0,
         "gzip-encoded",
         {}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so the file an earlier case left cannot pass for
        // this one's result.
        std::filesystem::remove_all(dir.File("dl"));
        if (c.before)
            dir.Write("dl/file.bin", *c.before);
        else
            std::filesystem::create_directories(dir.File("dl"));
        const size_t headsBefore = fault->RequestHeads().size();
        // A window per case, so that the positions checked below are this download's alone.
        RecordingWindow w;
        const auto got = Fetch(http, fault->Url("/f?" + c.query), "dl/file.bin", w);
        EXPECT_EQ(got ? 1 : 0, c.result) << c.what;
        EXPECT_EQ(dir.Exists("dl/file.bin"), c.after.has_value()) << c.what;
        if (c.after) {
            EXPECT_EQ(dir.Read("dl/file.bin"), *c.after) << c.what;
        }
        // The reason is looked for as a part of the message, so a case need give only the words
        // that matter to it.
        if (c.reason.empty()) {
            EXPECT_TRUE(got) << c.what << ": " << Reason(got);
        } else {
            EXPECT_NE(Reason(got).find(c.reason), std::string::npos)
                << c.what << ": " << Reason(got);
        }
        std::vector<int> pos = w.Positions(kIdProgFile);
        // Stops the test when nothing was recorded, because front and back below need at least one
        // position.
        ASSERT_FALSE(pos.empty()) << c.what;
        // Holds for failures too: the bar is set to 0 even when the server answers with an error.
        EXPECT_EQ(pos.front(), 0) << c.what;
        if (c.lastPosition != kAnyPosition) {
            EXPECT_EQ(pos.back(), c.lastPosition) << c.what;
        }
        for (size_t i = 1; i < pos.size(); ++i)
            EXPECT_GT(pos[i], pos[i - 1]) << c.what << ": positions only move on change";
        EXPECT_TRUE(Leftovers(dir).empty()) << c.what;

        std::vector<std::string> expected;
        // An empty list stands for the one path built from the query; only the redirect case names
        // two, the first address and the one it leads to.
        for (const std::string& path :
             c.requested.empty() ? std::vector<std::string>{"/f?" + c.query} : c.requested)
            expected.push_back(update_test::NormalizedHead(FileHead(path)));
        // Comparing the whole list since headsBefore also catches a request too many, such as a
        // silent retry.
        std::vector<std::string> heads = fault->RequestHeads();
        std::vector<std::string> seen;
        for (size_t i = headsBefore; i < heads.size(); ++i)
            seen.push_back(update_test::NormalizedHead(heads[i]));
        EXPECT_EQ(seen, expected) << c.what;
    }
}

// The old content is a run of X, which differs from the served pattern, so the bytes afterwards
// tell a kept file from a fetched one even when both are 100 bytes long.
TEST_F(DownloadTest, GuildsTxtIsFetchedOnlyWhenItsSizeChanged) {
    struct Case {
        const char* what;
        const char* local;
        std::optional<std::string> before;
        std::string query;
        std::string after;
    } cases[] = {
        {"same size: kept", "guilds.txt", std::string(100, 'X'), "len=100", std::string(100, 'X')},
        {"other size: fetched", "guilds.txt", std::string(99, 'X'), "len=100", Pattern(100)},
        {"absent: fetched", "guilds.txt", std::nullopt, "len=100", Pattern(100)},
        {"empty: fetched", "guilds.txt", std::string(), "len=100", Pattern(100)},
        {"no length announced: fetched", "guilds.txt", std::string(100, 'X'), "len=100&cl=none",
         Pattern(100)},
        {"only the top-level name counts", "data/guilds.txt", std::string(100, 'X'), "len=100",
         Pattern(100)},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.File(c.local));
        if (c.before)
            dir.Write(c.local, *c.before);
        // Success is expected in every case: keeping a file of the right size counts as a download
        // that worked.
        EXPECT_TRUE(Download(c.query, c.local)) << c.what;
        EXPECT_EQ(dir.Read(c.local), c.after) << c.what;
    }
    // The file on disk is found whatever its case.
    std::filesystem::remove(dir.File("guilds.txt"));
    // The only file of that name is now spelled differently from the requested guilds.txt. Its
    // size equals the announced 100 bytes, so it must stay as it is.
    dir.Write("Guilds.TXT", std::string(100, 'X'));
    EXPECT_TRUE(Download("len=100", "guilds.txt"));
    EXPECT_EQ(dir.Read("Guilds.TXT"), std::string(100, 'X'));
}

TEST_F(DownloadTest, MissingDirectoriesAreCreatedWhateverTheirLength) {
    const std::string deep = std::string(40, 'd') + "/" + std::string(50, 'e') + "/file.bin";
    EXPECT_TRUE(Download("len=10", deep));
    EXPECT_EQ(dir.Read(deep), Pattern(10));
    // An existing directory in another case is used.
    std::filesystem::create_directories(dir.File("Data/UI"));
    // The requested folders are in lower case; the bytes must land in the existing Data/UI.
    EXPECT_TRUE(Download("len=10", "data/ui/b.bmp"));
    EXPECT_EQ(dir.Read("Data/UI/b.bmp"), Pattern(10));

    // The last part of the path is taken as a file name, so directories are made down to z and
    // nothing is made for name.
    MakeDirsForPath("x/y/z/name");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("x/y/z")));
    EXPECT_FALSE(dir.Exists("x/y/z/name"));
    MakeDirsForPath("p\\q\\r");  // only '/' separates
    // The complete listing shows two things at once: no second folder named data beside Data, and
    // nothing created for the path with backslashes, which is a single file name here.
    EXPECT_TRUE(dir.List() == (std::vector<std::string>{"Data", deep.substr(0, 40), "x"}));
}

// A server name ending in '_' maps to a name ending in '/': a directory, which no
// download can fill. Writing a file "data" there would block every later data/...
TEST_F(DownloadTest, ANameEndingInASlashIsNoFile) {
    // The first call has to create the directory and still fail; the second finds it there and
    // must fail in the same way. Neither may leave a file that blocks data/x.bin below.
    EXPECT_FALSE(Download("len=10", "data/"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("data")));
    EXPECT_FALSE(Download("len=10", "data/"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("data")));
    EXPECT_TRUE(Download("len=10", "data/x.bin"));
    EXPECT_EQ(dir.Read("data/x.bin"), Pattern(10));
    EXPECT_TRUE(Leftovers(dir).empty());
}

TEST_F(DownloadTest, NothingHappensOnceThePatchIsInactive) {
    dir.Write("file.bin", "old");
    size_t before = RequestCount();
    // Cleared before the call, so the stop is already in force when Download starts.
    g_bPatchActive = 0;
    const auto got = Download("len=100", "file.bin");
    ASSERT_FALSE(got);
    // The caller must be able to tell a stop from a failed transfer, so the error's kind is
    // checked and not just its presence.
    EXPECT_TRUE(got.error().IsCancelled());
    EXPECT_EQ(RequestCount(), before);
    // Not even the bar's starting position may reach the window.
    EXPECT_TRUE(window.Calls().empty());
    EXPECT_EQ(dir.Read("file.bin"), "old");
}

TEST_F(DownloadTest, HttpsIsSpokenOnTheGivenPort) {
    // The fault server speaks plain HTTP: a TLS handshake with it fails, which shows
    // that the scheme and the port of the URL are both used.
    std::string url = fault->Url("/f?len=10");
    // Replaces the four letters of http and leaves host and port as they were.
    url.replace(0, 4, "https");
    size_t before = RequestCount();
    EXPECT_FALSE(Fetch(http, url, "tls.bin", window));
    EXPECT_FALSE(dir.Exists("tls.bin"));
    // The handshake never becomes an HTTP request, so the server's count stays the same.
    EXPECT_EQ(RequestCount(), before);
}

// https end to end against a local server with a certificate of its own: verified
// against the authority we are told to trust, refused otherwise; and a transfer
// that starts over https is never redirected to plain http, while http may move up.
TEST_F(DownloadTest, HttpsIsVerifiedAndNeverRedirectedToPlainHttp) {
    ServerProcess tls("tls-fault");
    struct Case {
        const char* what;
        std::string url;
        bool trusted;
        int result;
        std::string bytes;  // the file afterwards
    };
    // The redirect targets serve 30 and 40 bytes and the direct address 20, so the file's length
    // shows which address its bytes came from.
    const std::string toPlain = fault->Url("/g?len=30");
    const std::string toTls = tls.Url("/g?len=40");
    const Case cases[] = {
        {"https, trusted", tls.Url("/f?len=20"), true, 1, Pattern(20)},
        {"https, unknown authority", tls.Url("/f?len=20"), false, 0, "old"},
        {"https to https", tls.Url("/f?status=302&location=" + toTls), true, 1, Pattern(40)},
        {"https to http", tls.Url("/f?status=302&location=" + toPlain), true, 0, "old"},
        {"http to https", fault->Url("/f?status=302&location=" + toTls), true, 1, Pattern(40)},
    };
    for (const Case& c : cases) {
        dir.Write("tls.bin", "old");
        transfer::SetHttpCaFile(c.trusted ? tls.CaFile() : "");
        CGetHttp client;  // a fresh handle: the trust setting applies from the first use
        const size_t plainBefore = RequestCount();
        EXPECT_EQ(Fetch(client, c.url, "tls.bin", window) ? 1 : 0, c.result) << c.what;
        EXPECT_EQ(dir.Read("tls.bin"), c.bytes) << c.what;
        // Only for transfers that start over https. The http to https case rightly makes one plain
        // request before it is redirected.
        if (c.url.rfind("https", 0) == 0) {
            EXPECT_EQ(RequestCount(), plainBefore) << c.what << ": plain http was asked";
        }
        EXPECT_TRUE(Leftovers(dir).empty()) << c.what;
    }
    // The setting outlives the clients above, so it is put back for the tests that follow.
    transfer::SetHttpCaFile("");
}

TEST_F(DownloadTest, CancellingMidTransferKeepsTheOldFile) {
    dir.Write("big.bin", "old");
    std::atomic<bool> moving{false};
    // Reports the first real progress, so that the stop falls in the middle of the body and not
    // before the transfer has begun. The flag is atomic because the closer thread reads it while
    // the download sets it.
    window.onProgress = [&](int, int pos) {
        if (pos > 0)
            moving = true;
    };
    // The window's close handler runs on another thread.
    std::thread closer([&] {
        // Waits at most about 5 seconds (1000 times 5 ms), so the thread ends and can be joined
        // even if no progress is ever reported.
        for (int i = 0; i < 1000 && !moving; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_bPatchActive = 0;
    });
    // About 98 chunks 10 ms apart make the body last around a second, which leaves the closer time
    // to act.
    const auto got = Download("len=400000&chunk=4096&delay_ms=10", "big.bin");
    closer.join();
    EXPECT_TRUE(moving);
    EXPECT_EQ(dir.Read("big.bin"), "old");
    EXPECT_TRUE(Leftovers(dir).empty());
    std::vector<int> pos = window.Positions(kIdProgFile);
    // The step for 400000 bytes is 12500, so a complete file would put the bar at 32; anything
    // lower shows that the transfer was cut off.
    EXPECT_LT(pos.back(), 32);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsCancelled()) << Reason(got);
}

// The local side's failures name the file and the system's reason.
TEST_F(DownloadTest, ALocalFileThatCannotBeWrittenSaysWhy) {
    // With a plain file under this name, the directory that blocker/x.bin needs cannot be made.
    dir.Write("blocker", "a file where a directory should be");
    EXPECT_EQ(Reason(Download("len=10", "blocker/x.bin")),
              "creating a temporary file for blocker/x.bin: Not a directory");
    EXPECT_EQ(Reason(Download("len=10", "data/")), "creating data/: Is a directory");
    {
        // The complete body cannot be put in place.
        platform::testhooks::FaultyFileOps ops;
        // The body arrives in full and only the last step, renaming the temporary over ok.bin, is
        // refused. The old file must survive that.
        ops.Fail(platform::testhooks::FaultyFileOps::kRename, EACCES);
        // In force until the end of this block, so the download after it uses the normal file
        // operations again.
        platform::testhooks::ScopedFileOps scoped(ops);
        dir.Write("ok.bin", "old");
        EXPECT_EQ(Reason(Download("len=10", "ok.bin")), "replacing ok.bin: Permission denied");
        EXPECT_EQ(dir.Read("ok.bin"), "old");
    }
    // Once the file can be written, the same download succeeds.
    EXPECT_TRUE(Download("len=10", "ok.bin"));
    EXPECT_TRUE(Leftovers(dir).empty());
}

// Runs `fn` in a child process whose current directory is `dir` with a fresh tmpfs
// of 64 KB mounted on it (in a mount namespace of its own, so nothing outside
// sees it). What fn returns, or nullopt when this machine cannot make one.
std::optional<std::string> InSmallFileSystem(const std::string& dir,
                                             const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    // Read before any unshare: in a new user namespace without a mapping, getuid and getgid no
    // longer return these numbers, and the maps below need them.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Sends the child's answer and ends the process, so no line after a call to reply runs.
        // _exit leaves out destructors and exit handlers, which belong to the parent's copy of the
        // test program.
        auto reply = [&](const std::string& text) {
            if (write(fds[1], text.data(), text.size()) < 0) {
                // Nothing to tell: the parent reads nothing and skips.
            }
            _exit(0);
        };
        // Sends the text in one write and counts a short write as failure, since the kernel takes
        // an ID map only as a single write.
        auto writeFile = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            const bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                close(fd);
            return ok;
        };
        // A process with the right to mount needs just a mount namespace. Otherwise a user
        // namespace is made as well, with the caller mapped to root in it. The order matters:
        // setgroups must be denied before an unprivileged process may write gid_map.
        if (unshare(CLONE_NEWNS) != 0) {
            // Without the right to mount: as root of a user namespace of our own.
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                !writeFile("/proc/self/setgroups", "deny") ||
                !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                reply("");
        }
        // The mounts are made private first, so that the tmpfs does not spread to the parent's
        // namespace. The chdir has to follow the mount: a current directory entered earlier would
        // still be the one underneath it.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0 || chdir(dir.c_str()) != 0)
            reply("");
        // The leading mark tells a run of fn, even one that returned nothing, from a setup that
        // failed and replied with an empty text.
        reply("ran\n" + fn());
    }
    // While the parent holds the write end open, the read loop below would never see the end of
    // the data.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting for the child; the other way round, a reply larger than the
    // pipe's buffer would block both processes.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    // Covers a failed setup as well as a child that died before it could answer.
    if (out.rfind("ran\n", 0) != 0)
        return std::nullopt;
    return out.substr(4);
}

TEST_F(DownloadTest, AFullDiskSaysSo) {
    const std::string url = fault->Url("/f?len=1000000");
    // The lambda runs in the forked child, where a failed expectation would not reach this
    // process. It therefore packs what it saw into text for the parent to compare.
    std::optional<std::string> outcome = InSmallFileSystem(dir.path(), [&] {
        if (FILE* f = std::fopen("big.bin", "wb")) {
            std::fputs("old", f);
            std::fclose(f);
        }
        // A client made in the child, so that it does not use a connection inherited from the
        // fixture's client.
        CGetHttp client;
        RecordingWindow w;
        const auto got = Fetch(client, url, "big.bin", w);
        const int result = got ? 1 : 0;
        std::string listing;
        for (const auto& e : std::filesystem::directory_iterator("."))
            listing += e.path().filename().string() + " ";
        std::ifstream in("big.bin");
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Five parts, each on its own line: result, whether the error counts as lack of space, the
        // message, the names in the folder and the content of big.bin.
        return std::to_string(result) + "\n" + (!got && got.error().IsNoSpace() ? "no space" : "") +
               "\n" + Reason(got) + "\n" + listing + "\n" + kept;
    });
    if (!outcome)
        GTEST_SKIP() << "no small file system can be mounted here";
    // The listing holds big.bin alone, so the unfinished temporary was removed, and the old
    // content is still in place. The space after the name comes from the listing's separator.
    EXPECT_EQ(*outcome, "0\nno space\nwriting big.bin: No space left on device\nbig.bin \nold");
}

// A server seen from afar: most files arrive, one is held back after its first
// bytes, one is missing. The held-back file fails once the speed limit's time has
// passed, and leaves nothing behind.
TEST_F(DownloadTest, AFileHeldBackByTheServerFailsWhileOthersArrive) {
    dir.Write("srv/plain.bin", Pattern(3000));
    dir.Write("srv/held.bin", Pattern(3000));
    // The rule applies to held.bin, which stalls after 100 of its 3000 bytes.
    ServerProcess server("fault", dir.File("srv"), {"--rule", "held=stall=100", "--echo"});
    auto fetch = [&](const std::string& name) {
        return Fetch(http, server.Url("/" + name), "out/" + name, window);
    };
    EXPECT_TRUE(fetch("plain.bin"));
    EXPECT_EQ(dir.Read("out/plain.bin"), Pattern(3000));
    const auto held = fetch("held.bin");
    ASSERT_FALSE(held);
    EXPECT_NE(Reason(held).find("Operation too slow"), std::string::npos) << Reason(held);
    EXPECT_FALSE(dir.Exists("out/held.bin"));
    EXPECT_EQ(Reason(fetch("missing.bin")), "the server answered with HTTP status 404");
    // Asked for again after a stalled and a missing file, to show that the same client still
    // works.
    EXPECT_TRUE(fetch("plain.bin"));
    // The exact list also shows that neither failure was tried a second time.
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"GET /plain.bin HTTP/1.1", "GET /held.bin HTTP/1.1",
                                        "GET /missing.bin HTTP/1.1", "GET /plain.bin HTTP/1.1"}));
    EXPECT_TRUE(Leftovers(dir).empty());
}

TEST(DownloadNginx, OneConnectionServesEveryFile) {
    ScratchInstallDir dir;
    // Sizes run from 1000 to 1004, so a body saved under the wrong name would not match.
    for (int i = 0; i < 5; ++i)
        dir.Write("srv/f" + std::to_string(i), Pattern(1000 + i));
    ServerProcess nginx("nginx", dir.File("srv"));
    // This test does not use the fixture, so it has to mark the run as active itself; otherwise
    // each download would end as cancelled.
    g_bPatchActive = 1;
    CGetHttp http;
    RecordingWindow window;
    for (int i = 0; i < 5; ++i) {
        std::string name = "f" + std::to_string(i);
        EXPECT_TRUE(Fetch(http, nginx.Url("/" + name), "out/" + name, window));
        EXPECT_EQ(dir.Read("out/" + name), Pattern(1000 + i));
    }
    // One client makes all five requests, and each must leave the connection fit for the next; a
    // reconnect between files would raise this count.
    EXPECT_EQ(http.ConnectionsOpened(), 1);
    EXPECT_EQ(nginx.Requests().size(), 5u);
    g_bPatchActive = 0;
}

}  // namespace
