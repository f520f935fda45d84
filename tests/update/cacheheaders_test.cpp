// Cache headers of patch file requests: a file whose SHA-256 the signed list
// gives may come from any cache on the way; one without it, or whose cached bytes
// were refused, is asked for past every cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"
#include "update/launcherstate.h"
#include "update/runstop.h"

namespace {

using update_test::Pattern;
using update_test::ServerProcess;

// Both headers must be there as whole lines with exactly this value; the leading line break keeps
// a match from starting inside another header.
bool Forbids(const std::string& head) {
    return head.find("\r\nCache-Control: no-cache\r\n") != std::string::npos &&
           head.find("\r\nPragma: no-cache\r\n") != std::string::npos;
}

// Looser than Forbids on purpose of use: a head with only one of the two headers fails both
// checks, so neither is the other's opposite.
bool MentionsCaches(const std::string& head) {
    return head.find("Cache-Control") != std::string::npos ||
           head.find("Pragma") != std::string::npos;
}

TEST(CacheHeadersTest, OnlyFilesWithAListedHashMayComeFromACache) {
    ServerProcess fault("fault");
    testing_support::ScratchInstallDir dir;
    g_bPatchActive = 1;
    struct Case {
        const char* what;
        size_t size;
        bool listed;
        bool listedRight;              // the listed hash is the served bytes'
        std::vector<bool> forbidding;  // each request's no-cache headers
        bool placed;
    } const cases[] = {
        {"no list", 5000, false, false, {true}, true},
        {"listed", 5000, true, true, {false}, true},
        {"listed, other bytes", 5000, true, false, {false, true}, false},
        {"listed, large (a kept part)", 1500000, true, true, {false}, true},
        {"listed, large, other bytes", 1500000, true, false, {false, true}, false},
    };
    // Each case gets a new name, so no file from an earlier case can affect it.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(n++);
        const std::string url = fault.Url("/" + name + "?len=" + std::to_string(c.size));
        trust::ListedFile listed;
        listed.name = name;
        listed.size = c.size;
        // The wrong hash is that of a string of the same length, so the listed size still fits and
        // only the hash tells the bytes apart.
        listed.sha256 =
            *trust::HashBytes(c.listedRight ? Pattern(c.size) : std::string(c.size, 'x'));
        // The server's log grows over all cases; this case's requests start here.
        const size_t before = fault.RequestHeads().size();
        CGetHttp http;
        const auto got =
            http.Download({url, name, c.listed ? &listed : nullptr, nullptr, nullptr, RunStop()});
        EXPECT_EQ(static_cast<bool>(got), c.placed) << (got ? "" : got.error().Message());
        if (!got) {
            // Reached in the two "other bytes" cases, where the second answer, asked for past the
            // caches, has the wrong hash as well.
            EXPECT_EQ(got.error().kind(), platform::Error::Kind::kNotPublished);
        }
        EXPECT_EQ(dir.Exists(name), c.placed);
        const std::vector<std::string> heads = fault.RequestHeads();
        // Must stop the test on a mismatch, since the loop below indexes heads by the expected
        // count.
        ASSERT_EQ(heads.size() - before, c.forbidding.size());
        for (size_t i = 0; i < c.forbidding.size(); ++i) {
            const std::string& head = heads[before + i];
            if (c.forbidding[i])
                EXPECT_TRUE(Forbids(head)) << head;
            else
                EXPECT_FALSE(MentionsCaches(head)) << head;
        }
    }
    g_bPatchActive = 0;
}

}  // namespace
