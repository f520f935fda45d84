// Files fetched ahead: a small file's first request is made in the pool with no
// thread waiting for it, and whatever it ends in, the fetch goes on exactly as one
// that a thread makes from the start: the same requests sent, the same result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/durablebatch.h"
#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "transfer/httpclient.h"
#include "transfer/prefetch.h"
#include "transfer/transferpool.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"

namespace {

using testing_support::ScratchInstallDir;
using update_test::ServerProcess;

class PrefetchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault = new ServerProcess("fault"); }
    static void TearDownTestSuite() {
        delete fault;
        fault = nullptr;
    }
    void SetUp() override {
        saved = transfer::GetHttpLimits();
        transfer::HttpLimits limits = saved;
        limits.retryWaitMs = {50, 50, 50};
        transfer::SetHttpLimits(limits);
    }
    void TearDown() override { transfer::SetHttpLimits(saved); }

    // The request heads `run` made the fault server see.
    template <typename Run>
    std::vector<std::string> HeadsOf(Run run) {
        const size_t before = fault->RequestHeads().size();
        run();
        const std::vector<std::string> heads = fault->RequestHeads();
        std::vector<std::string> out;
        for (size_t i = before; i < heads.size(); ++i)
            out.push_back(update_test::NormalizedHead(heads[i]));
        return out;
    }

    static ServerProcess* fault;
    transfer::HttpLimits saved;
};

ServerProcess* PrefetchTest::fault = nullptr;

trust::ListedFile Listed(const std::string& bytes) {
    trust::ListedFile f;
    f.name = "x";
    f.size = bytes.size();
    f.sha256 = *trust::HashBytes(bytes);
    return f;
}

TEST_F(PrefetchTest, AFirstRequestInThePoolEndsAsAFetchOfItsOwn) {
    const std::string body = update_test::Pattern(3000);
    const trust::ListedFile right = Listed(body);
    const trust::ListedFile wrong = Listed(body + "!");
    struct Case {
        const char* what;
        std::string query;
        const trust::ListedFile* listed;
        bool lands;
        size_t requests;
    } cases[] = {
        {"whole at once", "len=3000", &right, true, 1},
        {"without a list", "len=3000", nullptr, true, 1},
        {"no such file: asked once", "status=404&len=10", &right, false, 1},
        {"a drop: tried again after a wait", "len=3000&drop_once=1000", nullptr, true, 2},
        {"a server error: every retry", "status=503&len=10", nullptr, false, 4},
        {"other bytes than listed: once more past caches", "len=3000", &wrong, false, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each way once through the pool's first request and once by a thread from
        // the start (a fetch of its own): the same requests, the same outcome.
        std::vector<std::string> ahead, own;
        bool aheadLanded = false, ownLanded = false;
        // Paths of their own (the fault server drops a path's first request only),
        // the same length, so that the heads compare once the path is blanked.
        const std::string tag = std::to_string(n++);
        const std::string url = fault->Url("/a" + tag + "?" + c.query);
        const std::string ownUrl = fault->Url("/o" + tag + "?" + c.query);
        {
            ScratchInstallDir dir;
            transfer::FetchRequest request{url, "f", c.listed};
            ASSERT_TRUE(CGetHttp::FitsFirstRequest(request));
            ahead = HeadsOf([&] {
                transfer::TransferPool pool;
                platform::DurableBatch batch;
                transfer::Prefetcher prefetch(&pool, &batch, 2, transfer::StopToken());
                prefetch.Start(0, {url, "f", c.listed, false});
                auto staged = prefetch.Take(0, nullptr);
                if (staged) {
                    ASSERT_TRUE((*staged)->Place());
                    aheadLanded = dir.Read("f") == body;
                }
            });
            EXPECT_EQ(dir.List(),
                      aheadLanded ? std::vector<std::string>{"f"} : std::vector<std::string>{});
        }
        {
            ScratchInstallDir dir;
            own = HeadsOf([&] {
                transfer::TransferPool pool;
                CGetHttp http;
                http.UsePool(&pool);
                auto staged = http.Stage({ownUrl, "f", c.listed});
                if (staged) {
                    ASSERT_TRUE((*staged)->Place());
                    ownLanded = dir.Read("f") == body;
                }
            });
        }
        EXPECT_EQ(aheadLanded, c.lands);
        EXPECT_EQ(ownLanded, c.lands);
        EXPECT_EQ(ahead.size(), c.requests);
        for (std::string& head : ahead)
            head.replace(head.find("/a" + tag), 2 + tag.size(),
                         "/" + std::string(1 + tag.size(), '_'));
        for (std::string& head : own)
            head.replace(head.find("/o" + tag), 2 + tag.size(),
                         "/" + std::string(1 + tag.size(), '_'));
        EXPECT_EQ(ahead, own);
    }
}

// A file dropped while its first request is in the pool leaves nothing behind, and
// the others fetched with it land.
TEST_F(PrefetchTest, ADroppedFileLeavesNothingAndTheOthersLand) {
    ScratchInstallDir dir;
    const std::string body = update_test::Pattern(2000);
    const trust::ListedFile listed = Listed(body);
    transfer::TransferPool pool;
    platform::DurableBatch batch;
    {
        transfer::Prefetcher prefetch(&pool, &batch, 2, transfer::StopToken());
        for (size_t i = 0; i < 12; ++i) {
            const std::string name = "d" + std::to_string(i);
            const std::string url =
                fault->Url("/" + name + "?len=2000" + (i == 5 ? "&chunk=100&delay_ms=50" : ""));
            prefetch.Start(i, {url, name, &listed, false});
        }
        prefetch.Drop(5);
        for (size_t i = 0; i < 12; ++i) {
            if (i == 5)
                continue;
            auto staged = prefetch.Take(i, nullptr);
            ASSERT_TRUE(staged) << i << ": " << staged.error().Message();
            ASSERT_TRUE((*staged)->Place());
        }
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < 12; ++i) {
        if (i != 5)
            expected.push_back("d" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.List(), expected);
    EXPECT_EQ(dir.Read("d11"), body);
}

}  // namespace
