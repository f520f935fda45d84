// The up-to-date check: a second start against an unchanged server gets a 304 for
// the manifest and for the signed list and no body; whatever changed comes whole;
// a kept copy is checked as a fetched one is.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/update/listrewrite.h"
#include "tests/update/loggednginx.h"
#include "tests/update/toolrun.h"
#include "transfer/keptcopy.h"
#include "trust/listtext.h"

namespace {

namespace fs = std::filesystem;
using update_test::LoggedNginx;
using update_test::RunTool;
using update_test::ToolResult;
using TempDir = update_test::ScratchDir;

ToolResult Tool(const char* tool, std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return RunTool(args);
}

// A published set as it sits on a server: written some time ago, so that its
// validators are worth keeping.
void Age(const TempDir& served, std::chrono::minutes age) {
    for (const auto& e : fs::directory_iterator(served.path()))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - age);
}

class ConditionalFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Tool(ORV_PUBLISH_TOOL,
                       {"keygen", "--secret", keys.File("a.key"), "--public", keys.File("a.pub")})
                      .status,
                  0);
        served.Write("sound_bells.txt", "ding dong\n");
        served.Write("update1.htm", "10050\n10095 sound_bells.txt\n");
    }
    // The list as an older orv-publish wrote it, without the manifest's bytes, unless
    // `manifestInList`: then update1.htm is not asked for at all.
    void Sign(std::vector<std::string> extra = {}, bool manifestInList = false) {
        std::vector<std::string> args{"sign", "--key", keys.File("a.key")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(served.path());
        const ToolResult r = Tool(ORV_PUBLISH_TOOL, args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!manifestInList)
            update_test::RewriteList(served.File("update1.sig"), keys.File("a.key"),
                                     update_test::WithoutManifestBytes);
    }
    void Install(const LoggedNginx& nginx) {
        update_test::MakeInstallation(inst.path(), nginx.Url("/"));
        inst.Write("publisher.pub", keys.Read("a.pub"));
    }
    ToolResult Patch() { return Tool(ORV_PATCH_TOOL, {"--dir", inst.path()}); }

    // What nginx sent for `name` in the transfers from `from` on.
    static std::vector<LoggedNginx::Sent> For(const std::vector<LoggedNginx::Sent>& sent,
                                              size_t from, const std::string& name) {
        std::vector<LoggedNginx::Sent> out;
        for (size_t i = from; i < sent.size(); ++i) {
            if (sent[i].request.find("GET /" + name + " ") == 0)
                out.push_back(sent[i]);
        }
        return out;
    }

    TempDir keys, served, inst;
};

TEST_F(ConditionalFetch, AnUnchangedSetCostsTwoNotModifiedAnswersAndAChangeComesWhole) {
    Sign();
    Age(served, std::chrono::minutes(60));
    LoggedNginx nginx(served.path());
    ASSERT_GT(nginx.port(), 0);
    Install(nginx);

    ToolResult r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    auto sent = nginx.Transfers(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(inst.Read(transfer::kKeptManifestFile).size() > 0);
    EXPECT_TRUE(inst.Read(transfer::kKeptListFile).size() > 0);

    // Up to date: the manifest and the list are answered with 304 and no body, and
    // nothing else is asked for.
    r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    sent = nginx.Transfers(5);
    ASSERT_EQ(sent.size(), 5u);
    for (const char* name : {"update1.htm", "update1.sig"}) {
        const auto second = For(sent, 3, name);
        ASSERT_EQ(second.size(), 1u) << name;
        EXPECT_EQ(second[0].status, 304) << name;
        EXPECT_EQ(second[0].bytes, 0) << name;
    }
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10095);

    // A new version: the manifest and the list come whole, and the new file with them.
    served.Write("horn.txt", "toot\n");
    const std::string manifest = "10050\n10095 sound_bells.txt\n10096 horn.txt\n";
    served.Write("update1.htm", manifest);
    Sign();
    Age(served, std::chrono::minutes(30));
    r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    sent = nginx.Transfers(8);
    ASSERT_EQ(sent.size(), 8u);
    const auto third = For(sent, 5, "update1.htm");
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].status, 200);
    EXPECT_EQ(third[0].bytes, static_cast<long long>(manifest.size()));
    ASSERT_EQ(For(sent, 5, "update1.sig").size(), 1u);
    EXPECT_EQ(For(sent, 5, "update1.sig")[0].status, 200);
    EXPECT_EQ(For(sent, 5, "horn.txt").size(), 1u);
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10096);
    EXPECT_EQ(inst.Read("horn.txt"), "toot\n");
}

// A list that carries the manifest's bytes is the one request of a start: update1.htm
// is never asked for, and the second start costs one 304.
TEST_F(ConditionalFetch, AListCarryingTheManifestIsTheOneRequest) {
    Sign({}, true);
    Age(served, std::chrono::minutes(60));
    LoggedNginx nginx(served.path());
    ASSERT_GT(nginx.port(), 0);
    Install(nginx);

    ToolResult r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    auto sent = nginx.Transfers(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.rfind("GET /update1.sig ", 0), 0u) << sent[0].request;
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(sent[1].request.rfind("GET /sound_bells.txt ", 0), 0u) << sent[1].request;
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10095);

    r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    sent = nginx.Transfers(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].request.rfind("GET /update1.sig ", 0), 0u) << sent[2].request;
    EXPECT_EQ(sent[2].status, 304);
    EXPECT_EQ(sent[2].bytes, 0);
    EXPECT_TRUE(For(sent, 0, "update1.htm").empty());

    // A manifest changed beside the list (an upload half done) changes nothing: the
    // list's own bytes are the manifest.
    served.Write("update1.htm", "10050\n10095 sound_bells.txt\n10096 horn.txt\n");
    Age(served, std::chrono::minutes(50));
    r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10095);
    EXPECT_TRUE(For(nginx.Transfers(4), 0, "update1.htm").empty());
}

// Without a trusted key nothing asks for a list, and the manifest alone is kept
// once it parsed: an unchanged one costs a 304, a changed one comes whole.
TEST_F(ConditionalFetch, AnUnsignedSetKeepsItsManifestToo) {
    Age(served, std::chrono::minutes(60));
    LoggedNginx nginx(served.path());
    ASSERT_GT(nginx.port(), 0);
    update_test::MakeInstallation(inst.path(), nginx.Url("/"));
    // The GETs logged so far, once there are `count` (a space check may add HEADs).
    const auto gets = [&](size_t count) {
        std::vector<LoggedNginx::Sent> out;
        for (int i = 0; i < 100 && out.size() < count; ++i, usleep(20000)) {
            out.clear();
            for (const auto& t : nginx.Transfers(0))
                if (t.request.rfind("GET ", 0) == 0)
                    out.push_back(t);
        }
        return out;
    };
    ASSERT_EQ(Patch().status, 0);
    auto sent = gets(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(For(sent, 0, "update1.sig").empty());

    ASSERT_EQ(Patch().status, 0);
    sent = gets(3);
    ASSERT_EQ(sent.size(), 3u);
    const auto second = For(sent, 2, "update1.htm");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 304);
    EXPECT_EQ(second[0].bytes, 0);

    served.Write("horn.txt", "toot\n");
    served.Write("update1.htm", "10050\n10095 sound_bells.txt\n10096 horn.txt\n");
    Age(served, std::chrono::minutes(30));
    ASSERT_EQ(Patch().status, 0);
    sent = gets(5);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(For(sent, 3, "update1.htm").at(0).status, 200);
    EXPECT_EQ(update_test::RecordedVersion(inst.path()), 10096);
}

// A list that expired since it was kept is refused although the server says it
// has not changed; so is a kept list when the manifest has changed under it.
TEST_F(ConditionalFetch, AKeptListIsCheckedAsAFetchedOne) {
    // orv-publish refuses so short a life; the key signs it all the same.
    const std::time_t soon = std::time(nullptr) + 4;
    Sign();
    update_test::RewriteList(served.File("update1.sig"), keys.File("a.key"),
                             [&](trust::SignedList& l) { l.expires = soon; });
    Age(served, std::chrono::minutes(60));
    LoggedNginx nginx(served.path());
    ASSERT_GT(nginx.port(), 0);
    Install(nginx);
    ToolResult r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t before = nginx.Transfers(3).size();

    while (std::time(nullptr) <= soon)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The kept copy's expiry holds as a fetched list's would: nothing more is
    // installed under it (this installation, complete, plays as it is).
    r = Patch();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Update list expired: playing 10.095 as installed"), std::string::npos)
        << r.out;
    const auto sent = nginx.Transfers(before + 2);
    const auto list = For(sent, before, "update1.sig");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].status, 304);
}

// Bytes that failed the checks are never kept; a damaged kept copy is no copy.
TEST_F(ConditionalFetch, OnlyAcceptedBytesAreKeptAndADamagedCopyIsFetchedWhole) {
    Sign();
    Age(served, std::chrono::minutes(60));
    LoggedNginx nginx(served.path());
    ASSERT_GT(nginx.port(), 0);
    Install(nginx);
    ASSERT_EQ(Patch().status, 0);
    const std::string keptManifest = inst.Read(transfer::kKeptManifestFile);
    ASSERT_NE(keptManifest.find("10095 sound_bells.txt"), std::string::npos);

    // A manifest altered on the way, refused by the list, or with no list to check
    // it by: not kept.
    const std::string real = served.Read("update1.htm"), realList = served.Read("update1.sig");
    served.Write("update1.htm", real + "10096 sound_bells.txt\n");
    for (const bool listThere : {true, false}) {
        if (!listThere)
            fs::remove(served.File("update1.sig"));
        Age(served, std::chrono::minutes(50));
        const ToolResult r = Patch();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(listThere ? "The patch list does not match the manifest.(update1.htm)"
                                       : "Can't get the signed patch list.(update1.sig)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(inst.Read(transfer::kKeptManifestFile).find("10096"), std::string::npos);
    }
    served.Write("update1.sig", realList);

    // The real manifest back, the kept list damaged on disk: both come whole.
    served.Write("update1.htm", real);
    Age(served, std::chrono::minutes(60));
    std::string list = inst.Read(transfer::kKeptListFile);
    list[list.size() - 10] ^= 1;
    inst.Write(transfer::kKeptListFile, list);
    const size_t before = nginx.Transfers(5).size();
    const ToolResult r = Patch();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto sent = nginx.Transfers(before + 2);
    const auto sig = For(sent, before, "update1.sig");
    ASSERT_EQ(sig.size(), 1u);
    EXPECT_EQ(sig[0].status, 200);
    EXPECT_EQ(For(sent, before, "update1.htm").at(0).status, 200);
    // And kept again, sound.
    auto manifestCopy = transfer::ParseKeptCopy(inst.Read(transfer::kKeptManifestFile));
    ASSERT_TRUE(manifestCopy);
    EXPECT_EQ(manifestCopy->bytes, real);
    auto listCopy = transfer::ParseKeptCopy(inst.Read(transfer::kKeptListFile));
    ASSERT_TRUE(listCopy);
    EXPECT_EQ(listCopy->bytes, served.Read("update1.sig"));
}

TEST(KeptCopy, ReadsBackWhatItWritesAndRefusesDamage) {
    const transfer::KeptCopy copy{"http://127.0.0.1:8080/a b/update1.htm",
                                  {"W/\"5f3a-1d\"", "Thu, 17 Dec 2026 12:00:00 GMT"},
                                  false,
                                  std::string("10050\n\0\xff", 9)};
    const std::string text = transfer::FormatKeptCopy(copy);
    auto back = transfer::ParseKeptCopy(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->url, copy.url);
    EXPECT_EQ(back->validators.etag, copy.validators.etag);
    EXPECT_EQ(back->validators.lastModified, copy.validators.lastModified);
    EXPECT_FALSE(back->whole);
    EXPECT_EQ(back->bytes, copy.bytes);

    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const struct {
        const char* what;
        std::string text;
    } damaged[] = {
        {"cut short", text.substr(0, text.size() - 1)},
        {"a byte more", text + "x"},
        {"a byte changed", replace("10050", "10051")},
        {"other version", replace("orv-kept-copy 1", "orv-kept-copy 2")},
        {"a line break in a validator", replace("W/\"5f3a-1d\"", "W/%0D%0AX:%201")},
        {"header cut", text.substr(0, 30)},
        {"empty", ""},
    };
    for (const auto& d : damaged)
        EXPECT_FALSE(transfer::ParseKeptCopy(d.text)) << d.what;
}

}  // namespace
