// Failures in a player's words and the retries before anyone is asked, against the
// fault server and a socket that never answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "transfer/httpclient.h"
#include "transfer/progresssink.h"
#include "update/manifestfetch.h"

namespace {

using testing_support::ScratchInstallDir;
using update_test::ServerProcess;
using update_test::SilentServer;

// A port nothing listens on (taken, then given back).
std::string ClosedPortUrl() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f";
}

// The retry waits a sink was shown.
class WaitLog : public transfer::ProgressSink {
  public:
    void OnRetryWait(const transfer::RetryWait& wait) override {
        lines.push_back(transfer::FormatRetryWait(wait));
        if (onWait)
            onWait();
    }
    std::vector<std::string> lines;
    std::function<void()> onWait;
};

class RetryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault = new ServerProcess("fault"); }
    static void TearDownTestSuite() {
        delete fault;
        fault = nullptr;
    }
    void SetUp() override {
        saved = transfer::GetHttpLimits();
        transfer::HttpLimits limits = saved;
        limits.lowSpeedSeconds = 2;
        limits.manifestSeconds = 4;
        limits.retryWaitMs = {};
        transfer::SetHttpLimits(limits);
    }
    void TearDown() override { transfer::SetHttpLimits(saved); }
    static void Waits(std::vector<int64_t> ms) {
        transfer::HttpLimits limits = transfer::GetHttpLimits();
        limits.retryWaitMs = std::move(ms);
        transfer::SetHttpLimits(limits);
    }
    platform::Expected<transfer::Landed> Download(const std::string& url,
                                                  transfer::ProgressSink* sink = nullptr) {
        return http.Download({url, "f.bin", nullptr, nullptr, sink, {}});
    }
    static ServerProcess* fault;
    transfer::HttpLimits saved;
    ScratchInstallDir dir;
    CGetHttp http;
};
ServerProcess* RetryTest::fault = nullptr;

// Each cause has its own line for the player; libcurl's wording stays in the cause
// (the log's), never in that line.
TEST_F(RetryTest, EachCauseHasItsOwnWordsAndLibcurlsTextOnlyInTheLog) {
    SilentServer silent;
    struct Case {
        const char* what;
        std::string url;
        std::string words;
    } const cases[] = {
        {"404", fault->Url("/f?status=404&len=10"), "f.bin: the server has no such file (404)"},
        {"403", fault->Url("/f?status=403&len=10"), "f.bin: the server refused access to it (403)"},
        {"5xx", fault->Url("/f?status=503&len=10"), "f.bin: a server error (503)"},
        {"dropped", fault->Url("/f?len=204800&drop=102400"),
         "f.bin: the connection dropped after 100.0 of 200.0 KB"},
        {"stalled", fault->Url("/f?len=204800&stall=51200"),
         "f.bin: the download stalled after 50.0 of 200.0 KB: nothing arrived for 2 s or more"},
        {"refused", ClosedPortUrl(), "f.bin: 127.0.0.1 refused the connection"},
        {"no host", "http://no-such-host.invalid/f", "f.bin: host not found: no-such-host.invalid"},
        {"no answer", silent.Url("/f"), "f.bin: no answer in 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = Download(c.url);
        ASSERT_FALSE(got);
        const platform::Error why = platform::Error(got.error()).In("f.bin");
        EXPECT_EQ(why.ForPlayer(), c.words);
        // The cause (libcurl's text, or the status line) is the log's.
        EXPECT_EQ(why.ForPlayer().find(why.cause()), std::string::npos) << why.cause();
    }
    // A web page where the manifest should be.
    auto page = FetchManifest(fault->Url("/update1.htm?body=%3Chtml%3Elogin%3C/html%3E"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().ForPlayer(),
              "the server answered with a web page (a login page, or a wrong address)");
    EXPECT_NE(page.error().Message().find("HTML page"), std::string::npos);
}

// A drop is tried again after a wait, shown to the sink, and the kept part lets it
// resume; what the server refuses is asked for once.
TEST_F(RetryTest, ADropIsResumedAfterAWaitAndARefusalIsNotRetried) {
    Waits({300, 300, 300});
    WaitLog log;
    const size_t before = fault->Requests().size();
    auto got =
        Download(fault->Url("/r?len=3000000&drop_once=1200000&ranges=1&etag=%22v1%22"), &log);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size, 3000000u);
    const std::vector<std::string> requests = fault->Requests();
    ASSERT_EQ(requests.size() - before, 2u);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Connection lost; trying again in 1 s (retry 1 of 3)"});
    const auto heads = fault->RequestHeads();
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find("Range: bytes="), std::string::npos) << heads.back();
    EXPECT_NE(heads.back().find("If-Range: \"v1\""), std::string::npos) << heads.back();

    const size_t mark = fault->Requests().size();
    log.lines.clear();
    auto missing = Download(fault->Url("/f?status=404&len=10"), &log);
    ASSERT_FALSE(missing);
    EXPECT_EQ(fault->Requests().size() - mark, 1u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(missing.error().ForPlayer(), "the server has no such file (404)");
}

// Three retries, then the failure, in words that say so; a drop followed by a
// server that is gone is told as the drop.
TEST_F(RetryTest, TheLastFailureSaysTheRetriesAndNamesAnEarlierDrop) {
    Waits({100, 100, 100});
    WaitLog log;
    const size_t before = fault->Requests().size();
    auto error = Download(fault->Url("/f?status=500&len=10"), &log);
    ASSERT_FALSE(error);
    EXPECT_EQ(fault->Requests().size() - before, 4u);
    EXPECT_EQ(error.error().ForPlayer(), "a server error (500), after 3 retries");
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[2], "Server error; trying again in 1 s (retry 3 of 3)");

    auto gone = std::make_unique<ServerProcess>("fault");
    log.lines.clear();
    log.onWait = [&gone] { gone.reset(); };  // stopped after the drop
    auto dropped = Download(gone->Url("/f?len=204800&drop=102400"), &log);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().ForPlayer(),
              "the connection dropped after 100.0 of 200.0 KB; then 127.0.0.1 refused the "
              "connection, after 3 retries");
}

// A server that accepts the manifest's request and never answers is told within
// the manifest's limit, after shorter attempts, with the wait in the status line.
TEST_F(RetryTest, ASilentManifestServerIsToldWithinTheLimit) {
    Waits({300, 300, 300});
    SilentServer silent;
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    auto got = FetchManifest(silent.Url("/update1.htm"), 8192,
                             [&lines](const std::string& line) { lines.push_back(line); });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(got);
    EXPECT_EQ(silent.Accepted(), 4u);
    EXPECT_LT(seconds, 4.0 + 1.5);  // the limit, and a little for the last attempt's end
    EXPECT_EQ(got.error().ForPlayer(), "no answer in 1 s, after 3 retries");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Connecting to 127.0.0.1\xE2\x80\xA6 0 s");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "No answer; trying again in 1 s (retry 1 of 3)"),
        lines.end());
}

}  // namespace
