// `orv-publish preload`: the pre-load list of a coming version written beside a
// served set that stays as it is, refused where `sign` would refuse, with a serial
// of its own; and its check as a launcher would make it.
#include "publish/preloadset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "publish/publishhistory.h"
#include "publish/publishset.h"
#include "tests/trust/trustfixture.h"
#include "tests/unzip/zipfixture.h"
#include "trust/listtext.h"
#include "trust/preloadlist.h"

namespace {

using trusttest::AllProblems;
using trusttest::SampleSet;
using trusttest::TempDir;
using trusttest::TestKey;
using trusttest::TestPublicKey;

// The clock is passed in, so expiry and the one-day rule do not depend on when the tests run.
constexpr int64_t kNow = 1700000000;  // 2023-11-14
constexpr int64_t kLater = kNow + 30 * 86400;

// Beyond the sample set: version 10098 brings a new archive and a new plain file.
const std::string kNext = std::string(SampleSet::kManifest) +
                          "10098 data_ui_pack2.zip\n"
                          "10098 sound_horn.txt\n"
                          "10099\n";
// Six bytes; the changed copy used further down has seven, so the size check alone tells them
// apart.
const std::string kHorn = "tooot\n";

std::string Pack2() {
    zipfixture::Archive a;
    a.entries.push_back({.name = "ui_b.bmp", .data = zipfixture::Pattern(3000, 5), .method = 8});
    a.entries.push_back({.name = "notes.txt", .data = "10098\r\n"});
    return zipfixture::Build(a);
}

// The folder's files by name, each by its SHA-256: a failure names what changed
// without printing archives.
std::map<std::string, std::string> Hashes(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : trusttest::Snapshot(dir))
        out[name] = trusttest::HexHash(bytes);
    return out;
}

// The sample set signed with key 1, and the coming files uploaded beside it; the
// coming manifest kept apart.
struct Served {
    // Signing comes first, so the served list and history know nothing of the two new files.
    // EXPECT is used because a constructor cannot return from a fatal assertion.
    Served() {
        SampleSet::Write(dir);
        EXPECT_TRUE(publish::SignServedSet(dir.path(), TestKey(1), kNow, kLater).problems.empty());
        dir.Write("data_ui_pack2.zip", Pack2());
        dir.Write("sound_horn.txt", kHorn);
        next.Write("update1.htm", kNext);
    }
    // Const, like the cases' parameter, though it writes update1.pre: only the temporary folder's
    // contents change. The defaults are the run that must succeed; a case varies the argument it
    // tests.
    publish::PreloadOutcome Preload(uint8_t key = 1, int64_t expires = kLater,
                                    const publish::PreloadOptions& options = {}) const {
        return publish::PreloadComingSet(dir.path(), next.File("update1.htm"), TestKey(key), kNow,
                                         expires, options);
    }
    TempDir dir;
    TempDir next;
};

TEST(PreloadPublishTest, ListsTheComingFilesAndLeavesTheSetAsItIs) {
    Served s;
    const std::string manifest = s.dir.Read("update1.htm");
    const std::string list = s.dir.Read("update1.sig");

    const publish::PreloadOutcome out = s.Preload();
    ASSERT_TRUE(out.problems.empty()) << AllProblems(out.problems);
    EXPECT_EQ(out.serial, 1u);
    EXPECT_EQ(out.version, 10099);
    EXPECT_EQ(out.files, 2u);
    EXPECT_EQ(out.entries, 2u);
    // The served manifest and list must stay byte for byte, since launchers go on reading them
    // until the coming version is served.
    EXPECT_EQ(s.dir.Read("update1.htm"), manifest);
    EXPECT_EQ(s.dir.Read("update1.sig"), list);

    auto preload = trust::ParsePreloadList(s.dir.Read("update1.pre"));
    ASSERT_TRUE(preload) << preload.error().Message();
    EXPECT_EQ(preload->version, 10099);
    EXPECT_EQ(preload->list.expires, kLater);
    // Only what the coming version brings: the served files are installed already.
    ASSERT_EQ(preload->list.files.size(), 2u);
    const trust::ListedFile& zip = preload->list.files[0];
    EXPECT_EQ(zip.name, "data_ui_pack2.zip");
    EXPECT_EQ(zip.size, Pack2().size());
    EXPECT_EQ(trust::ToHex(zip.sha256), trusttest::HexHash(Pack2()));
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[0].path, "ui/b.bmp");
    EXPECT_EQ(zip.entries[1].path, "notes.txt");
    EXPECT_EQ(preload->list.files[1].name, "sound_horn.txt");
    EXPECT_EQ(trust::ToHex(preload->list.files[1].sha256), trusttest::HexHash(kHorn));
    EXPECT_TRUE(publish::CheckServedPreload(s.dir.path(), {TestPublicKey(1)}, kNow).empty());

    // The names are published now: the history keeps them, under a serial of the
    // pre-load lists' own.
    auto history = publish::ParsePublishHistory(s.dir.Read("update1.history"));
    ASSERT_TRUE(history);
    // Two counters in one history: the set's signing in Served made the first 1, this run the
    // second.
    EXPECT_EQ(history->lastSerial, 1u);
    EXPECT_EQ(history->lastPreloadSerial, 1u);
    EXPECT_EQ(history->files.count("sound_horn.txt"), 1u);

    // Each list counts on: a signing of the set is not moved by pre-load lists,
    // nor a pre-load list by the set's signings.
    const publish::SignOutcome again =
        publish::SignServedSet(s.dir.path(), TestKey(1), kNow, kLater);
    ASSERT_TRUE(again.problems.empty()) << AllProblems(again.problems);
    // Set signings: 1 in Served, 2 here. The pre-load run between them did not take a number.
    EXPECT_EQ(again.serial, 2u);
    EXPECT_EQ(s.Preload().serial, 2u);
    // Gone from the folder (withdrawn), the serial still goes on from the history.
    std::filesystem::remove(s.dir.File("update1.pre"));
    // The next number is 3 because the history still holds 2 after the file is gone.
    EXPECT_EQ(s.Preload().serial, 3u);
}

// arrange spoils the folder or the coming manifest, run tries the command, and reason must appear
// among the problems. An empty arrange means the cause lies in the arguments that run passes.
TEST(PreloadPublishTest, RefusesWritingNothing) {
    struct Case {
        const char* name;
        std::function<void(const Served&)> arrange;
        std::function<publish::PreloadOutcome(const Served&)> run;
        const char* reason;
    };
    auto preload = [](const Served& s) { return s.Preload(); };
    // The inner lambda captures by copy: text is a reference to an argument that may be gone when
    // the case runs.
    auto next = [](const std::string& text) {
        return [=](const Served& s) { s.next.Write("update1.htm", text); };
    };
    const Case cases[] = {
        {"a coming file missing",
         [](const Served& s) { std::filesystem::remove(s.dir.File("sound_horn.txt")); }, preload,
         "sound_horn.txt: named in the coming manifest but missing"},
        {"a coming archive the launcher would refuse",
         [](const Served& s) { s.dir.Write("data_ui_pack2.zip", "PK but not really"); }, preload,
         "data_ui_pack2.zip: the launcher would refuse this archive"},
        {"a name published before with other contents",
         [](const Served& s) {
             // sound_bells.txt is in the served list already. The new text is also 10 bytes long,
             // so only its hash shows the change.
             s.next.Write("update1.htm", kNext + "10100 sound_bells.txt\n");
             s.dir.Write("sound_bells.txt", "dong ding\n");
         },
         preload, "sound_bells.txt: published before with other contents"},
        {"no newer version", next(SampleSet::kManifest), preload,
         "it brings no version newer than the served update1.htm's (10097)"},
        {"a first line that sends the served version to reinstall",
         next("10098\n10098 sound_horn.txt\n"), preload, "its first line demands version 10098"},
        {"a manifest launchers refuse", next(kNext + std::string(8200, '#')), preload,
         "more than 8192 bytes"},
        {"a coming name of the launcher's own", next(kNext + "10100 orv-launcher.pre\n"), preload,
         "orv-launcher.pre: the name is one the launcher keeps for its own files"},
        {"an expiry within a day", nullptr,
         [](const Served& s) { return s.Preload(1, kNow + 3600); }, "give at least a day"},
        {"a key the served list's launchers do not follow", nullptr,
         [](const Served& s) { return s.Preload(2); }, "the served list is signed by another key"},
        {"a present pre-load list that does not read",
         [](const Served& s) { s.dir.Write("update1.pre", "orv-preload-list 1\nserial x\n"); },
         preload, "its serial is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        if (c.arrange)
            c.arrange(s);
        // Taken after arrange, so the comparison below sees only what the refused run did.
        const auto before = Hashes(s.dir.path());
        const publish::PreloadOutcome out = c.run(s);
        EXPECT_NE(AllProblems(out.problems).find(c.reason), std::string::npos)
            << AllProblems(out.problems);
        EXPECT_EQ(Hashes(s.dir.path()), before);
    }
    // Another key is the one to follow when told.
    Served s;
    // The same key 2 was refused in the table; the option lifts that refusal.
    publish::PreloadOptions newKey;
    newKey.newKey = true;
    EXPECT_TRUE(s.Preload(2, kLater, newKey).problems.empty());
}

// Each case starts from a pre-load list that was written without problems, then changes a file,
// the clock or the trusted key. Hence a reported problem comes from that one change.
TEST(PreloadPublishTest, VerifyFindsWhatALauncherWouldRefuseOfAPreloadList) {
    struct Case {
        const char* name;
        std::function<void(const Served&)> arrange;
        // The time the check is made at; kLater + 1 is one second past the list's expiry.
        int64_t at;
        uint8_t trusted;
        const char* problem;
    };
    const Case cases[] = {
        {"a coming file changed since",
         [](const Served& s) { s.dir.Write("sound_horn.txt", "toot!!\n"); }, kNow, 1,
         "sound_horn.txt: 7 bytes, listed 6"},
        {"a coming archive changed, same size",
         [](const Served& s) {
             // Flipping one bit keeps the length, so the size comparison passes and the hash has
             // to find the change.
             std::string zip = Pack2();
             zip[zip.size() / 3] ^= 1;
             s.dir.Write("data_ui_pack2.zip", zip);
         },
         kNow, 1, "data_ui_pack2.zip: its SHA-256 differs from the listed one"},
        {"expired", nullptr, kLater + 1, 1, "update1.pre: the signed list expired at"},
        {"signed by a key not trusted", nullptr, kNow, 2, "update1.pre: "},
        {"its version served already",
         [](const Served& s) {
             // Serving the coming manifest makes 10099 the served version too, and a pre-load list
             // must bring a version above the served one.
             s.dir.Write("update1.htm", kNext);
             ASSERT_TRUE(
                 publish::SignServedSet(s.dir.path(), TestKey(1), kNow, kLater).problems.empty());
         },
         kNow, 1, "update1.pre: its version 10099 is served already (update1.htm brings 10099)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        ASSERT_TRUE(s.Preload().problems.empty());
        if (c.arrange)
            c.arrange(s);
        publish::ServedPreloadInfo info;
        const auto problems =
            publish::CheckServedPreload(s.dir.path(), {TestPublicKey(c.trusted)}, c.at, &info);
        EXPECT_NE(AllProblems(problems).find(c.problem), std::string::npos)
            << AllProblems(problems);
        // The info is filled even when the list is refused, including the case where its key is
        // not trusted, so a caller can still name the version.
        EXPECT_TRUE(info.present);
        EXPECT_EQ(info.version, 10099);
    }
    // A folder without one has nothing to say of it.
    Served none;
    // No Preload call was made on this folder, so update1.pre does not exist: that is no problem,
    // and present must be false.
    publish::ServedPreloadInfo info;
    EXPECT_TRUE(
        publish::CheckServedPreload(none.dir.path(), {TestPublicKey(1)}, kNow, &info).empty());
    EXPECT_FALSE(info.present);
}

}  // namespace
