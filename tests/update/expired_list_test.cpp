// An update list that has expired, through orv-publish, nginx and orv-patch: a
// complete installation plays as it is (nothing fetched, nothing written); one
// with anything pending or damaged stops as before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/update/listrewrite.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"
#include "trust/signedlist.h"

namespace {

using update_test::InstalledTree;
using update_test::RecordedVersion;
using update_test::RunTool;
using update_test::ServerProcess;
using update_test::ToolResult;
using TempDir = update_test::ScratchDir;

ToolResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORV_PUBLISH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

// The served list signed again with an expiry in the past and a higher serial:
// a publisher who forgot to sign in time, as a launcher sees it.
void ExpireServedList(const TempDir& served, const std::string& secret) {
    // The callback changes just the expiry and the serial. The manifest and file entries stay as
    // they were signed, so a run that stops later does so over the date and not over a hash.
    update_test::RewriteList(served.File("update1.sig"), secret, [](trust::SignedList& list) {
        list.expires = 1622505600;  // 2021-06-01
        ++list.serial;
    });
}

// Requests other than the manifest's and the list's.
std::vector<std::string> PatchRequests(std::vector<std::string> requests, size_t from) {
    // `from` is the length of the request log at an earlier moment, used as an index into the
    // longer log read now: with a mark of 4 and six requests, entries 4 and 5 are looked at.
    std::vector<std::string> patch;
    for (size_t i = from; i < requests.size(); ++i) {
        // The slash before and the space after pin the whole last path component of a line such as
        // "GET /update1.htm HTTP/1.1". A request for "/update1.htm.bak" would still count as a
        // patch request.
        if (requests[i].find("/update1.htm ") == std::string::npos &&
            requests[i].find("/update1.sig ") == std::string::npos)
            patch.push_back(requests[i]);
    }
    return patch;
}

// Two marks of a write that leaves the same bytes behind: replacing the file by a rename changes
// the inode, writing in place moves the modification time. Comparing contents would miss both.
struct Stat {
    ino_t inode;
    int64_t mtimeNs;
    bool operator==(const Stat&) const = default;
};
Stat StatOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Nanoseconds are kept because a rewrite within the same second would not show in whole
    // seconds. 2 s and 5 ns become 2000000005; the cast comes first so that the product is
    // computed in 64 bits.
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The order matters: the installation is first updated under a valid list, and the list expires
// afterwards. The same installation then serves the intact case and, changed and restored, the
// rows that must stop.
TEST(ExpiredList, ACompleteInstallationPlaysAsItIsAndAnyThingPendingOrDamagedStops) {
    TempDir keys, served, inst;
    ASSERT_EQ(
        Publish({"keygen", "--secret", keys.File("a.key"), "--public", keys.File("a.pub")}).status,
        0);
    const std::string bells = "ding dong\n";
    // Served under a flat name. The rows below damage the installed copy as sound/bells.txt.
    served.Write("sound_bells.txt", bells);
    served.Write("update1.htm", "10050\n10095 sound_bells.txt\n");
    // Signing comes after both served files are written, since the list records the manifest and
    // the files as they are at that moment.
    ASSERT_EQ(Publish({"sign", "--key", keys.File("a.key"), served.path()}).status, 0);
    ServerProcess nginx("nginx", served.path());
    update_test::MakeInstallation(inst.path(), nginx.Url("/"));
    inst.Write("publisher.pub", keys.Read("a.pub"));
    // This run brings the installation to 10095 and leaves the accepted list in orv-launcher.sig,
    // which the later comparison and --verify depend on.
    ToolResult r = RunTool({ORV_PATCH_TOOL, "--dir", inst.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(RecordedVersion(inst.path()), 10095);

    ExpireServedList(served, keys.File("a.key"));
    const auto tree = InstalledTree(inst.path());
    const Stat config = StatOf(inst.File("Config.bin"));
    const std::string accepted = inst.Read("orv-launcher.sig");
    // Taken after the successful update, whose own download of sound_bells.txt would otherwise be
    // counted against the expired run.
    size_t mark = nginx.Requests().size();
    r = RunTool({ORV_PATCH_TOOL, "--dir", inst.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Update list expired: playing 10.095 as installed"), std::string::npos)
        << r.out;
    EXPECT_EQ(InstalledTree(inst.path()), tree);
    EXPECT_EQ(StatOf(inst.File("Config.bin")), config);
    // The expired list has the higher serial, yet it must not replace the accepted one on disk.
    EXPECT_EQ(inst.Read("orv-launcher.sig"), accepted);
    EXPECT_TRUE(PatchRequests(nginx.Requests(), mark).empty());
    // A check reads the list accepted before; a repair would fetch under the
    // expired one and is refused.
    EXPECT_EQ(RunTool({ORV_PATCH_TOOL, "--dir", inst.path(), "--verify"}).status, 0);
    // Refused although nothing is damaged at this point: the repair stops at the date, not at the
    // state of the files.
    r = RunTool({ORV_PATCH_TOOL, "--dir", inst.path(), "--repair"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("expired"), std::string::npos) << r.err;

    // One row breaks one condition of a complete installation. `undo` puts it back, so the next
    // row fails for its own reason and not for a leftover of the last.
    struct Row {
        const char* what;
        std::function<void()> change, undo;
    } const rows[] = {
        {"a damaged file", [&] { inst.Write("sound/bells.txt", "dong ding\n"); },
         [&] { inst.Write("sound/bells.txt", bells); }},
        {"the installation behind the manifest",
         [&] { update_test::MakeInstallation(inst.path(), nginx.Url("/"), 10094); },
         [&] { update_test::MakeInstallation(inst.path(), nginx.Url("/"), 10095); }},
        {"a new version in the manifest",
         [&] {
             // The list is not signed again here, so it still describes the two-line manifest. The
             // run is nevertheless expected to report the expiry.
             served.Write("update1.htm", "10050\n10095 sound_bells.txt\n10096 sound_bells.txt\n");
         },
         [&] { served.Write("update1.htm", "10050\n10095 sound_bells.txt\n"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        inst.Write("publisher.pub", keys.Read("a.pub"));
        row.change();
        // The snapshot is taken after the change: the damaged or older state itself must survive
        // the refused run, so in the second row the version has to stay 10094.
        const auto before = InstalledTree(inst.path());
        const int version = RecordedVersion(inst.path());
        mark = nginx.Requests().size();
        r = RunTool({ORV_PATCH_TOOL, "--dir", inst.path()});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("The patch list has expired.(update1.sig)"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("as installed"), std::string::npos) << r.out;
        EXPECT_EQ(InstalledTree(inst.path()), before);
        EXPECT_EQ(RecordedVersion(inst.path()), version);
        EXPECT_TRUE(PatchRequests(nginx.Requests(), mark).empty());
        row.undo();
    }
}

}  // namespace
