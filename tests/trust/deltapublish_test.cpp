// Adding deltas to a signed folder from earlier installations, signing it again,
// and checking it as a launcher would.
#include "publish/deltapublish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "delta/delta.h"
#include "publish/listwriter.h"
#include "publish/publishset.h"
#include "tests/trust/deltafixture.h"
#include "tests/trust/trustfixture.h"
#include "trust/listcheck.h"

namespace {

using trusttest::AllProblems;
using trusttest::TempDir;
using trusttest::TestKey;
using trusttest::TestPublicKey;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kLater = kNow + 30 * 86400;
// Lies between data/small.txt, a few bytes long, and the smallest of the large files at 300000
// bytes, so the size limit leaves out just the small one.
constexpr uint64_t kMinSize = 100000;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// Throws on a list that does not parse, because gtest's ASSERT macros cannot be used in a function
// that returns a value.
trust::SignedList ReadList(const TempDir& dir) {
    auto list = trust::ParseSignedList(dir.Read("update1.sig"));
    if (!list)
        throw std::runtime_error(list.error().Message());
    return *list;
}

// A set whose last versions change two large files (one in an archive, one plain)
// and an unrelated one, and installations at earlier versions:
//   10090  the oldest: every large file in an older form
//   10095  has the archive's files; its data/plain.dat is another older copy
//   10097  at the target
struct DeltaSet {
    // The first line is the version the set starts from; each later line gives a version and the
    // file that brings it. The last one, 10097, is the target the trees are measured against.
    static constexpr char kManifest[] =
        "10090\n"
        "10095 data_pack.zip\n"
        "10096 data_plain.dat\n"
        "10097 sound_bells.txt\n";

    TempDir served, at90, at95, at97;
    // The members below are initialised in the order they are declared, and each edited version
    // reads an earlier one: bigNew needs bigOld, plainNew needs plainMid, plainMid needs plainOld.
    // Keep that order when adding or moving any of them.
    std::string bigOld = trusttest::DataBytes(600000, 11);
    std::string bigNew = trusttest::EditedVersion(bigOld, 0.1, 3000, 12);
    std::string plainOld = trusttest::DataBytes(400000, 13);
    // The middle version is an edit of the oldest and the base of the newest, so data/plain.dat
    // has two different old copies, and a delta is needed from each.
    std::string plainMid = trusttest::EditedVersion(plainOld, 0.2, 100, 14);
    std::string plainNew = trusttest::EditedVersion(plainMid, 0.2, 2000, 15);
    // Shares no seed with the copy in at90, so a patch has nothing to reuse and must carry the
    // random runs whole. DataBytes makes those about 57% of the bytes on average (512 against some
    // 378 for a run of 64 words), which puts the patch above half of the file.
    std::string randNew = trusttest::DataBytes(300000, 16);
    std::vector<std::string> notes;

    // The served folder is written and signed first, since deltas can only be added to a list that
    // exists; this signing gives serial 1. A failure throws, as a constructor cannot use ASSERT.
    DeltaSet() {
        served.Write("update1.htm", kManifest);
        trusttest::MakeZip(served.File("data_pack.zip"), {{"data/big.dat", bigNew},
                                                          {"data/small.txt", "small, new"},
                                                          {"data/rand.dat", randNew}});
        served.Write("data_plain.dat", plainNew);
        served.Write("sound_bells.txt", "ding\n");
        const publish::SignOutcome signedOut =
            publish::SignServedSet(served.path(), TestKey(1), kNow, kLater);
        if (!signedOut.problems.empty())
            throw std::runtime_error(AllProblems(signedOut.problems));

        at90.Write("Config.bin", trusttest::ConfigBin(10090));
        at90.Write("data/big.dat", bigOld);
        at90.Write("data/plain.dat", plainOld);
        at90.Write("data/rand.dat", trusttest::DataBytes(300000, 17));
        at90.Write("data/small.txt", "small, old");
        at95.Write("Config.bin", trusttest::ConfigBin(10095));
        // The archive's file is already the new one here, so this tree can only yield a delta for
        // data/plain.dat.
        at95.Write("data/big.dat", bigNew);
        at95.Write("data/plain.dat", plainMid);
        // Its data/plain.dat is the oldest copy on purpose: the tree must be passed over for its
        // version, even though its contents differ from what the set installs.
        at97.Write("Config.bin", trusttest::ConfigBin(10097));
        at97.Write("data/plain.dat", plainOld);
    }

    // Runs the publisher over all three trees. `adjust` is called after the defaults are set, so a
    // test can override any of them. Lines passed to `note` gather in `notes` over several calls;
    // clear it to look at one run alone.
    publish::DeltaOutcome Publish(std::function<void(publish::DeltaPublishOptions&)> adjust = {}) {
        publish::DeltaPublishOptions options;
        options.trees = {at90.path(), at95.path(), at97.path()};
        options.minSize = kMinSize;
        options.note = [this](const std::string& line) { notes.push_back(line); };
        if (adjust)
            adjust(options);
        return publish::PublishDeltas(served.path(), TestKey(1), kNow, options);
    }

    // Looks up by path and base hash together, because one path can have several deltas, one for
    // each old copy. The result points into `list.deltas`, so the list must outlive it and stay
    // unchanged; nullptr means there is no such delta.
    const trust::ListedDelta* Find(const trust::SignedList& list, const std::string& path,
                                   const std::string& base) const {
        const std::string hash = trusttest::HexHash(base);
        for (const auto& d : list.deltas) {
            if (d.path == path && trust::ToHex(d.baseSha256) == hash)
                return &d;
        }
        return nullptr;
    }
};

// Publishes once and follows the result through: the counts, the new list against the old one, the
// notes on what was skipped, the patch files, and at last the patches applied to the trees.
TEST(DeltaPublishTest, ListsOnlyPatchesWorthTheirSizeAndKeepsTheRest) {
    DeltaSet set;
    const trust::SignedList before = ReadList(set.served);
    const std::string history = set.served.Read("update1.history");
    // Planted after signing, so it is the publishing run that has to clear it away; the loop at
    // the end of the test looks for names that start with a dot.
    set.served.Write(".orv-delta-1-0.zst", "left by a run that was killed");

    const publish::DeltaOutcome out = set.Publish();
    ASSERT_TRUE(out.problems.empty()) << AllProblems(out.problems);
    EXPECT_EQ(out.serial, 2u);
    // Three deltas: data/big.dat from 10090, and data/plain.dat from 10090 and from 10095.
    EXPECT_EQ(out.added, 3u) << Joined(set.notes);
    EXPECT_EQ(set.served.Read("update1.htm"), DeltaSet::kManifest);

    const trust::SignedList after = ReadList(set.served);
    EXPECT_EQ(after.serial, before.serial + 1);
    EXPECT_EQ(after.expires, before.expires);
    // Cuts the first two lines off the old body and expects the rest, unbroken, right behind the
    // first two lines of the new one. Both heads are 27 bytes long, because serials 1 and 2 have
    // one digit each. It also means that the new lines may only follow the old ones.
    EXPECT_EQ(publish::WriteSignedListBody(after).find(publish::WriteSignedListBody(before).substr(
                  std::string("orv-signed-list 1\nserial 1\n").size())),
              std::string("orv-signed-list 1\nserial 2\n").size())
        << "everything but the serial and the new lines stays as it was";
    ASSERT_EQ(after.deltas.size(), 3u);

    // Each from a copy a launcher there has, to the bytes the set installs; the
    // unrelated file and the small one get none, nor does the tree at the target.
    const trust::ListedDelta* big = set.Find(after, "data/big.dat", set.bigOld);
    const trust::ListedDelta* plain90 = set.Find(after, "data/plain.dat", set.plainOld);
    const trust::ListedDelta* plain95 = set.Find(after, "data/plain.dat", set.plainMid);
    ASSERT_TRUE(big && plain90 && plain95) << publish::WriteSignedListBody(after);
    EXPECT_EQ(trust::ToHex(big->targetSha256), trusttest::HexHash(set.bigNew));
    EXPECT_EQ(trust::ToHex(plain90->targetSha256), trusttest::HexHash(set.plainNew));
    const std::string said = Joined(set.notes);
    EXPECT_NE(said.find("data/rand.dat from " + set.at90.path() +
                        ": a patch would be half the file or more; skipped"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(set.at97.path() + " (version 10097): not below the target"),
              std::string::npos)
        << said;

    for (const trust::ListedDelta* d : {big, plain90, plain95}) {
        SCOPED_TRACE(d->path);
        // The same limit as in the note on data/rand.dat: a patch has to be smaller than half of
        // the file it makes.
        EXPECT_LT(d->patchSize * 2, d->targetSize);
        EXPECT_EQ(d->patchName, publish::PatchNameFor(d->path, d->patchSha256));
        EXPECT_EQ(set.served.Read(d->patchName).size(), d->patchSize);
        EXPECT_NE(set.served.Read("update1.history").find("file " + d->patchName + " "),
                  std::string::npos);
    }
    // The old history must be a prefix of the new one, so publishing may append to it but not
    // rewrite it. Searching back from position 0 can match only at the start.
    EXPECT_EQ(set.served.Read("update1.history").rfind(history, 0), 0u);

    // What a launcher at each version would do with them.
    for (auto [tree, d] : {std::pair{&set.at90, big}, std::pair{&set.at90, plain90},
                           std::pair{&set.at95, plain95}}) {
        // The rebuilt file replaces the old one under the same path, which is why the trees are
        // read again below. Both copies of data/plain.dat must end as the same bytes.
        auto s = delta::ApplyDelta(tree->File(d->path), set.served.File(d->patchName), *d);
        ASSERT_TRUE(s) << s.error().Message();
    }
    EXPECT_EQ(set.at90.Read("data/big.dat"), set.bigNew);
    EXPECT_EQ(set.at90.Read("data/plain.dat"), set.plainNew);
    EXPECT_EQ(set.at95.Read("data/plain.dat"), set.plainNew);

    const auto problems = publish::CheckServedSet(set.served.path(), {TestPublicKey(1)}, kNow);
    EXPECT_TRUE(problems.empty()) << AllProblems(problems);
    // No temporaries left in the served folder, nor those of a killed run.
    for (const auto& [name, bytes] : trusttest::Snapshot(set.served.path()))
        EXPECT_NE(name.front(), '.') << name;
}

// Walks one set through several signings in a row; each step builds on the folder the last one
// left, so their order matters.
TEST(DeltaPublishTest, AgainAddsNothingAndSigningKeepsDeltasWhileTheyHold) {
    DeltaSet set;
    ASSERT_EQ(set.Publish().added, 3u);
    const std::string list = set.served.Read("update1.sig");
    const publish::DeltaOutcome again = set.Publish();
    ASSERT_TRUE(again.problems.empty()) << AllProblems(again.problems);
    EXPECT_EQ(again.added, 0u);
    // A run that adds nothing reports serial 0 and leaves the signed list byte for byte as it was,
    // so no serial is used up.
    EXPECT_EQ(again.serial, 0u);
    EXPECT_EQ(set.served.Read("update1.sig"), list);

    // Signing again to push the expiry on keeps every delta.
    const publish::SignOutcome resigned =
        publish::SignServedSet(set.served.path(), TestKey(1), kNow, kLater + 86400);
    ASSERT_TRUE(resigned.problems.empty()) << AllProblems(resigned.problems);
    EXPECT_EQ(resigned.deltas, 3u);
    EXPECT_EQ(ReadList(set.served).deltas.size(), 3u);

    // A new version of data/plain.dat (under a new name: names are never reused)
    // leaves its deltas behind; the archive's stays.
    set.served.Write("update1.htm", std::string(DeltaSet::kManifest) + "10098 data_Plain.dat\n");
    set.served.Write("data_Plain.dat", set.plainNew + "more");
    const publish::SignOutcome newer =
        publish::SignServedSet(set.served.path(), TestKey(1), kNow, kLater);
    ASSERT_TRUE(newer.problems.empty()) << AllProblems(newer.problems);
    EXPECT_EQ(newer.deltas, 1u);
    const trust::SignedList now = ReadList(set.served);
    ASSERT_EQ(now.deltas.size(), 1u);
    EXPECT_EQ(now.deltas[0].path, "data/big.dat");
    const auto problems = publish::CheckServedSet(set.served.path(), {TestPublicKey(1)}, kNow);
    EXPECT_TRUE(problems.empty()) << AllProblems(problems);

    // A patch that went missing is dropped too, with a warning.
    std::filesystem::remove(set.served.File(now.deltas[0].patchName));
    const publish::SignOutcome gone =
        publish::SignServedSet(set.served.path(), TestKey(1), kNow, kLater);
    EXPECT_EQ(gone.deltas, 0u);
    EXPECT_NE(Joined(gone.warnings).find("is missing or changed; its delta is dropped"),
              std::string::npos);
}

// The target is 10097, so `versions` = 1 reaches back to 10096 and 2 reaches back to 10095. The
// tree at 10090 stays out in both runs.
TEST(DeltaPublishTest, OnlyTheLastVersionsBelowTheTarget) {
    DeltaSet set;
    const publish::DeltaOutcome out =
        set.Publish([](publish::DeltaPublishOptions& o) { o.versions = 1; });
    ASSERT_TRUE(out.problems.empty()) << AllProblems(out.problems);
    EXPECT_EQ(out.added, 0u);
    const std::string said = Joined(set.notes);
    EXPECT_NE(said.find(set.at95.path() +
                        " (version 10095): older than the last 1 versions (from 10096)"),
              std::string::npos)
        << said;
    // Two versions reach the tree at 10095 and no further.
    set.notes.clear();
    // The first run wrote nothing, so the same set can be used again. The one delta is for
    // data/plain.dat, as the tree at 10095 already has the new data/big.dat.
    const publish::DeltaOutcome two =
        set.Publish([](publish::DeltaPublishOptions& o) { o.versions = 2; });
    EXPECT_EQ(two.added, 1u) << Joined(set.notes);
}

// Each case spoils a fresh set in one way and expects the publisher to name the reason and leave
// the served folder untouched, list, history and patches alike.
TEST(DeltaPublishTest, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(DeltaSet&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"a list signed by another key",
         [](DeltaSet& s) {
             publish::SignOptions newKey;
             newKey.newKey = true;
             // A failed ASSERT inside the lambda ends only the lambda, not the test around it.
             ASSERT_TRUE(publish::SignServedSet(s.served.path(), TestKey(2), kNow, kLater, newKey)
                             .problems.empty());
         },
         "deltas are added to a list this key signed"},
        {"no list", [](DeltaSet& s) { std::filesystem::remove(s.served.File("update1.sig")); },
         "missing: sign the folder first"},
        {"a manifest changed since signing",
         [](DeltaSet& s) {
             // A version line without a file is enough: the manifest's bytes no longer match the
             // size and hash in the signed list.
             s.served.Write("update1.htm", std::string(DeltaSet::kManifest) + "10098\n");
         },
         "sign the folder again first"},
        {"a file changed since signing",
         [](DeltaSet& s) { s.served.Write("data_plain.dat", s.plainMid); },
         "data_plain.dat: not what the signed list says"},
        {"an installation without Config.bin",
         [](DeltaSet& s) { std::filesystem::remove(s.at90.File("Config.bin")); },
         "the installation's version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaSet set;
        c.spoil(set);
        // Taken after the spoiling, which changes the served folder itself in four of the five
        // cases.
        const auto before = trusttest::Snapshot(set.served.path());
        const publish::DeltaOutcome out = set.Publish();
        ASSERT_FALSE(out.problems.empty());
        EXPECT_NE(AllProblems(out.problems).find(c.reason), std::string::npos)
            << AllProblems(out.problems);
        EXPECT_EQ(trusttest::Snapshot(set.served.path()), before);
    }
}

// The first set supplies the expected names and a good list. Each case then damages its own copy
// and must bring up one problem with the right reason. `d` points into `good`, so cases copy that
// list before they change it.
TEST(DeltaPublishTest, VerifyChecksEachDelta) {
    DeltaSet set;
    ASSERT_EQ(set.Publish().added, 3u);
    const trust::SignedList good = ReadList(set.served);
    const trust::ListedDelta& d = good.deltas[0];
    const std::string patch = set.served.Read(d.patchName);
    // Signs a changed list with the trusted key again, so that the signature holds and the check
    // gets as far as the delta.
    auto resign = [&](const TempDir& dir, const trust::SignedList& list) {
        auto text = publish::SignList(list, TestKey(1));
        ASSERT_TRUE(text) << text.error().Message();
        dir.Write("update1.sig", *text);
    };
    struct Case {
        const char* name;
        std::function<void(DeltaSet&)> spoil;
        std::string reason;
    };
    const std::string where = d.patchName + " (the delta for " + d.path + "): ";
    const Case cases[] = {
        {"the patch missing",
         [&](DeltaSet& s) { std::filesystem::remove(s.served.File(d.patchName)); },
         where + "missing"},
        {"a byte of the patch changed",
         [&](DeltaSet& s) {
             std::string bad = patch;
             // Flipping a bit keeps the size, so only the hash can tell. The next case changes the
             // size, and the size is what gets reported.
             bad[bad.size() / 2] ^= 1;
             s.served.Write(d.patchName, bad);
         },
         where + "its SHA-256 differs"},
        {"the patch longer", [&](DeltaSet& s) { s.served.Write(d.patchName, patch + "x"); },
         where + std::to_string(patch.size() + 1) + " bytes, listed"},
        {"a target the set does not install",
         [&](DeltaSet& s) {
             trust::SignedList list = good;
             list.deltas[0].targetSha256 = trust::HashBytes("other").value();
             resign(s.served, list);
         },
         "the delta " + d.patchName + " for " + d.path + ": its target is not what"},
        {"a path no file writes",
         [&](DeltaSet& s) {
             trust::SignedList list = good;
             list.deltas[0].path = "data/none.dat";
             resign(s.served, list);
         },
         "no listed file installs this path"},
        {"a frame a launcher refuses",
         [&](DeltaSet& s) {
             const std::string frame = trusttest::RawFrame(12, 5, {{"abcde", true}});
             s.served.Write(d.patchName, frame);
             trust::SignedList list = good;
             // DeltaLine fills in the size (18 bytes) and hash of the small frame, so the patch
             // matches its line and only the frame is left to object to. The fields of base and
             // target are then put back, and the frame's 5 bytes contradict the listed target
             // size.
             list.deltas[0] = trusttest::DeltaLine(d.path, "", "", frame);
             list.deltas[0].baseSize = d.baseSize;
             list.deltas[0].baseSha256 = d.baseSha256;
             list.deltas[0].targetSize = d.targetSize;
             list.deltas[0].targetSha256 = d.targetSha256;
             list.deltas[0].patchName = d.patchName;
             resign(s.served, list);
         },
         where + "launchers would refuse it: the frame rebuilds 5 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaSet copy;
        ASSERT_EQ(copy.Publish().added, 3u);
        // The reasons were built from the first set's patch name. The name depends on the patch's
        // hash, so equal names show that the copy produced the same patch; without that, the cases
        // would look for the wrong text.
        ASSERT_EQ(ReadList(copy.served).deltas[0].patchName, d.patchName);
        c.spoil(copy);
        const auto problems = publish::CheckServedSet(copy.served.path(), {TestPublicKey(1)}, kNow);
        ASSERT_EQ(problems.size(), 1u) << AllProblems(problems);
        EXPECT_NE(AllProblems(problems).find(c.reason), std::string::npos) << AllProblems(problems);
    }
}

}  // namespace
