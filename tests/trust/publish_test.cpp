// Signing a served folder and checking it as a launcher would.
#include "publish/publishset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "publish/certify.h"
#include "publish/listwriter.h"
#include "tests/trust/trustfixture.h"
#include "tests/unzip/zipfixture.h"
#include "trust/listtext.h"
#include "trust/signedlist.h"

namespace {

using trusttest::AllProblems;
using trusttest::SampleSet;
using trusttest::TempDir;
using trusttest::TestKey;
using trusttest::TestPublicKey;

// The fixed clock for signing and checking: it makes the expiry text in the table below
// predictable.
constexpr int64_t kNow = 1700000000;  // 2023-11-14
constexpr int64_t kLater = kNow + 30 * 86400;

bool Mentions(const std::vector<platform::Error>& problems, const std::string& text) {
    return AllProblems(problems).find(text) != std::string::npos;
}

publish::SignOutcome SignWith(const TempDir& dir, uint8_t key = 1, int64_t expires = kLater) {
    return publish::SignServedSet(dir.path(), TestKey(key), kNow, expires);
}

// Throws on a list that does not read, which the test framework reports as a failure; callers can
// therefore use the result without a check. It does not verify the signature.
trust::SignedList ReadList(const TempDir& dir) {
    auto list = trust::ParseSignedList(dir.Read("update1.sig"));
    if (!list)
        throw std::runtime_error(list.error().Message());
    return *list;
}

// Shows whether a file was replaced by a new one, which equal contents would hide: a file renamed
// into place brings its own inode number. For a missing path st stays zeroed and the result is 0.
ino_t Inode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

TEST(PublishTest, SignThenVerifyRoundTrip) {
    TempDir dir;
    SampleSet::Write(dir);
    const auto before = trusttest::Snapshot(dir.path());
    const ino_t manifestInode = Inode(dir.File("update1.htm"));

    const publish::SignOutcome out = SignWith(dir);
    ASSERT_TRUE(out.problems.empty()) << AllProblems(out.problems);
    // The one plain file with a '_' is named with the path it installs.
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].rfind("sound_bells.txt installs as sound/bells.txt", 0), 0u)
        << out.warnings[0];
    EXPECT_EQ(out.serial, 1u);

    // update1.htm and the patch files are exactly as they were, not rewritten.
    auto after = trusttest::Snapshot(dir.path());
    // erase returns 1 only if the file was there. With both new files taken out, the rest must
    // equal the earlier snapshot, so signing added these two and changed nothing else.
    EXPECT_EQ(after.erase("update1.sig"), 1u);
    EXPECT_EQ(after.erase("update1.history"), 1u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(dir.Read("update1.htm"), SampleSet::kManifest);
    EXPECT_EQ(Inode(dir.File("update1.htm")), manifestInode);

    const trust::SignedList list = ReadList(dir);
    EXPECT_EQ(list.serial, 1u);
    EXPECT_EQ(list.expires, kLater);
    EXPECT_EQ(list.manifestSize, std::string(SampleSet::kManifest).size());
    EXPECT_EQ(trust::ToHex(list.manifestSha256), trusttest::HexHash(SampleSet::kManifest));
    ASSERT_EQ(list.files.size(), 2u);
    const trust::ListedFile& zip = list.files[0];
    EXPECT_EQ(zip.name, "data_ui_pack.zip");
    EXPECT_EQ(trust::ToHex(zip.sha256), trusttest::HexHash(dir.Read("data_ui_pack.zip")));
    // The launcher's plan: '\' and '_' become '/', directories and the entry that
    // a later one replaces are not listed.
    const auto& src = SampleSet::ArchiveEntries();
    ASSERT_EQ(zip.entries.size(), 3u);
    EXPECT_EQ(zip.entries[0].path, "data/ui/citadel.bmp");
    EXPECT_EQ(zip.entries[0].size, src[1].second.size());
    EXPECT_EQ(trust::ToHex(zip.entries[0].sha256), trusttest::HexHash(src[1].second));
    EXPECT_EQ(zip.entries[1].path, "data/ui/gate tower.bmp");
    EXPECT_EQ(zip.entries[2].path, "data/ui/shared.bmp");
    EXPECT_EQ(trust::ToHex(zip.entries[2].sha256), trusttest::HexHash("second, installed"));
    EXPECT_EQ(list.files[1].name, "sound_bells.txt");
    EXPECT_EQ(list.files[1].size, std::string(SampleSet::kBells).size());

    const auto problems = publish::CheckServedSet(dir.path(), {TestPublicKey(1)}, kNow);
    EXPECT_TRUE(problems.empty()) << AllProblems(problems);
}

// The next serial is one above the highest that the list or the history knows. Either file alone
// is enough to go on from, which the removals below show: 2 in the history gives 3, then 3 in the
// list gives 4.
TEST(PublishTest, SerialGoesOnFromTheListAndTheHistory) {
    TempDir dir;
    SampleSet::Write(dir);
    ASSERT_EQ(SignWith(dir).serial, 1u);
    ASSERT_EQ(SignWith(dir).serial, 2u);
    // Without the list, the history still knows the serial: launchers that saw 2
    // would refuse a new 1.
    std::filesystem::remove(dir.File("update1.sig"));
    ASSERT_EQ(SignWith(dir).serial, 3u);
    // Without the history, the list's serial is the floor.
    std::filesystem::remove(dir.File("update1.history"));
    ASSERT_EQ(SignWith(dir).serial, 4u);
    // Written anew after its removal, the history starts at serial 4 and records each served file
    // with size and hash. The serials before that are not in it.
    const std::string history = dir.Read("update1.history");
    EXPECT_EQ(history, "orv-publish-history 1\nserial 4\nfile data_ui_pack.zip " +
                           std::to_string(dir.Read("data_ui_pack.zip").size()) + " " +
                           trusttest::HexHash(dir.Read("data_ui_pack.zip")) +
                           "\nfile sound_bells.txt 10 " + trusttest::HexHash(SampleSet::kBells) +
                           "\n");
    // A new name is recorded once it is published.
    dir.Write("update1.htm", std::string(SampleSet::kManifest) + "10098 new.txt\n");
    dir.Write("new.txt", "new");
    ASSERT_EQ(SignWith(dir).serial, 5u);
    // The earlier text stays as a prefix: a signing appends its serial and only the names not
    // recorded yet.
    EXPECT_EQ(dir.Read("update1.history"),
              history + "serial 5\nfile new.txt 3 " + trusttest::HexHash("new") + "\n");
}

std::string Zip(const std::vector<zipfixture::Entry>& entries) {
    zipfixture::Archive a;
    a.entries = entries;
    return zipfixture::Build(a);
}

TEST(PublishTest, SignRefusesWritingNothing) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        const char* reason;
    };
    const std::string manifest = SampleSet::kManifest;
    // The returned function copies manifest and line. The line is often a temporary that ends with
    // the table's initialization, before the function runs.
    auto withLine = [&](const std::string& line) {
        return [=](const TempDir& d) { d.Write("update1.htm", manifest + line + "\n"); };
    };
    // Adds an archive under a new version and name, so the reuse rule for published names does not
    // come into play and the archive's contents decide.
    auto withArchive = [&](const std::string& bytes) {
        return [=](const TempDir& d) {
            d.Write("update1.htm", manifest + "10098 data_bad.zip\n");
            d.Write("data_bad.zip", bytes);
        };
    };
    // Signs once so the name counts as published, then changes the file. With dropHistory the old
    // hash is left in update1.sig only, which shows that either record is enough to refuse the
    // reuse.
    auto republished = [](const std::string& file, const std::string& bytes, bool dropHistory) {
        return [=](const TempDir& d) {
            ASSERT_TRUE(SignWith(d).problems.empty());
            if (dropHistory)
                std::filesystem::remove(d.File("update1.history"));
            d.Write(file, bytes);
        };
    };
    std::string manyLines;
    // Names f1000 to f1512 are 513 files, one above the limit. At 8 bytes a line the manifest has
    // 4104 bytes, so it stays under 8192 and the count is what gets refused.
    for (int i = 0; i < 513; ++i)
        manyLines += "2 f" + std::to_string(1000 + i) + "\n";
    zipfixture::Entry badCrc{.name = "data/x.bmp", .data = "contents"};
    // Local header and central directory carry the same wrong value, so they agree with each other
    // and only the data's own checksum can reveal the damage.
    badCrc.cdCrc = badCrc.lhCrc = 0x12345678;
    // 60 letters plus ".txt" make 64 characters, one more than a name may have.
    const std::string name64(60, 'n');

    // The reserved names are compared without regard to case and after '_' and '\' have become
    // '/': .ORV-PARTS_x.part turns into a file inside .ORV-PARTS. The same mapping makes _etc_motd
    // the absolute /etc/motd. In the entry with a NUL, the length 14 is needed to keep what
    // follows the NUL in the name.
    const Case cases[] = {
        {"manifest over 8192 bytes",
         [&](const TempDir& d) { d.Write("update1.htm", manifest + std::string(8200, '#')); },
         "update1.htm is more than 8192 bytes; launchers would refuse the manifest"},
        {"manifest with CR-only line ends",
         [&](const TempDir& d) { d.Write("update1.htm", "10050\r10098 sound_bells.txt\r"); },
         "update1.htm line 1: a CR without an LF ends a line there"},
        {"a plain file named as the installation's record", withLine("10098 .orv-installed"),
         "update1.htm line 6: .orv-installed: the name is one the launcher keeps for its own "
         "files; launchers refuse to write it"},
        {"a plain file among the kept parts", withLine("10098 .ORV-PARTS_x.part"),
         ".ORV-PARTS/x.part: \".ORV-PARTS\" is a name the launcher keeps for its own files"},
        {"a plain file named as the accepted list", withLine("10098 orv-launcher.sig"),
         "orv-launcher.sig: the name is one the launcher keeps for its own files"},
        {"a plain file named as the publisher's keys", withLine("10098 data_publisher.pub"),
         "data/publisher.pub: \"publisher.pub\" is a name the launcher keeps for its own files"},
        {"more than 512 files", [&](const TempDir& d) { d.Write("update1.htm", manyLines); },
         "more than 512 files listed"},
        {"name over 63 characters", withLine("10098 " + name64 + ".txt"),
         "line 6: a file name longer than 63 characters"},
        {"version Config.bin cannot hold", withLine("40000 sound_bells.txt"),
         "line 6: version 40000 is outside 1..32767"},
        {"name that becomes absolute", withLine("10098 _etc_motd"),
         "the file name _etc_motd is one the launcher refuses to write"},
        {"name with a '%'", withLine("10098 100%25.txt"), "which a URL does not carry"},
        {"listed file missing", withLine("10098 sound_missing.wav"),
         "sound_missing.wav: named in update1.htm but missing"},
        {"listed file is a folder",
         [&](const TempDir& d) {
             // The name has to exist as a folder, or the refusal would be the one for a missing
             // file.
             d.Write("update1.htm", manifest + "10098 sub\n");
             std::filesystem::create_directory(d.File("sub"));
         },
         "sub: not a regular file"},
        {"archive that is no ZIP", withArchive("PK but not really"),
         "data_bad.zip: the launcher would refuse this archive"},
        {"entry with a wrong CRC-32", withArchive(Zip({badCrc})),
         "data_bad.zip: the launcher would refuse this archive: data/x.bmp: the data's CRC-32 is "
         "0xb4fa1177, the central directory's 0x12345678"},
        {"damaged entry that a later one replaces",
         withArchive(Zip({badCrc, {.name = "DATA/X.bmp", .data = "replacement"}})),
         "data/x.bmp: the data's CRC-32 is 0xb4fa1177"},
        {"entry above the installation",
         withArchive(
             Zip({{.name = "data/ok.bmp", .data = "ok"}, {.name = "../evil", .data = "x"}})),
         "../evil: the name has a \"..\" component"},
        {"entry that becomes absolute", withArchive(Zip({{.name = "_etc_motd", .data = "x"}})),
         "/etc/motd: the name is absolute"},
        {"entry on a drive", withArchive(Zip({{.name = "c:\\game\\x", .data = "x"}})),
         "c:/game/x: the name starts with a drive letter"},
        {"entry name with a NUL",
         withArchive(Zip({{.name = std::string("ok.bmp\0../../x", 14), .data = "x"}})),
         "ok.bmp\\x00../../x: the name holds a NUL byte"},
        {"entry named as the lock",
         withArchive(Zip(
             {{.name = "data/ok.bmp", .data = "ok"}, {.name = ".orv-launcher.lock", .data = "x"}})),
         "data_bad.zip: the launcher would refuse this archive: .orv-launcher.lock: the name is "
         "one the launcher keeps for its own files"},
        {"entry among the kept parts",
         withArchive(Zip({{.name = ".orv-parts\\x.part", .data = "x"}})),
         ".orv-parts/x.part: \".orv-parts\" is a name the launcher keeps for its own files"},
        {"entry named as a temporary", withArchive(Zip({{.name = "data/x.ORV-PART", .data = "x"}})),
         "data/x.ORV-PART: \"x.ORV-PART\" is a name the launcher keeps for its own files"},
        {"entry both file and folder",
         withArchive(
             Zip({{.name = "data/ui", .data = "f"}, {.name = "DATA/UI/x.bmp", .data = "x"}})),
         "data/ui: the name is a file and also a directory"},
        {"name reused with other contents (history)",
         republished("sound_bells.txt", "dong ding\n", false),
         "sound_bells.txt: published before with other contents (10 bytes, SHA-256 "},
        {"name reused with other contents (the present list)",
         republished("sound_bells.txt", "other\n", true),
         "in update1.sig); names are never reused"},
        {"present list unreadable",
         [](const TempDir& d) { d.Write("update1.sig", "orv-signed-list 1\nserial x\n"); },
         "its serial is unknown"},
        {"history damaged",
         [](const TempDir& d) {
             // A history that does not read is refused and not started anew, since the serial and
             // the published names in it would be lost.
             d.Write("update1.history", "orv-publish-history 1\nserial one\n");
         },
         "update1.history: line 2"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SampleSet::Write(dir);
        c.arrange(dir);
        const auto before = trusttest::Snapshot(dir.path());
        const publish::SignOutcome out = SignWith(dir);
        EXPECT_TRUE(Mentions(out.problems, c.reason)) << c.name << ":\n"
                                                      << AllProblems(out.problems);
        EXPECT_EQ(trusttest::Snapshot(dir.path()), before) << c.name;
    }
}

// The lock is an flock on the served folder itself. flock locks belong to the open file, so the
// descriptor opened here shuts out the signing in the same process. The signing must fail at once:
// if it waited, this thread would never get to release the lock.
TEST(PublishTest, OneSigningAtATime) {
    TempDir dir;
    SampleSet::Write(dir);
    const auto before = trusttest::Snapshot(dir.path());
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const publish::SignOutcome busy = SignWith(dir);
    EXPECT_TRUE(Mentions(busy.problems, "another orv-publish is signing it"))
        << AllProblems(busy.problems);
    EXPECT_EQ(trusttest::Snapshot(dir.path()), before);
    close(fd);
    EXPECT_TRUE(SignWith(dir).problems.empty());
}

TEST(PublishTest, SignRefusesAListThatWouldExpireWithinADayAndWarnsWithinAWeek) {
    // The rows sit on both sides of each bound: a list with exactly one day left is signed with a
    // warning, and from exactly seven days on there is no warning.
    const struct {
        int64_t lifetime;
        bool refused;
        bool warned;
    } rows[] = {
        {-1, true, false},
        {0, true, false},
        {86400 - 1, true, false},
        {86400, false, true},
        {7 * 86400 - 1, false, true},
        {7 * 86400, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lifetime);
        TempDir dir;
        SampleSet::Write(dir);
        const auto before = trusttest::Snapshot(dir.path());
        const publish::SignOutcome out = SignWith(dir, 1, kNow + row.lifetime);
        EXPECT_EQ(!out.problems.empty(), row.refused) << AllProblems(out.problems);
        if (row.refused) {
            EXPECT_EQ(trusttest::Snapshot(dir.path()), before);
        }
        bool warned = false;
        // The sample set brings a warning of its own about sound_bells.txt, so the test looks for
        // the expiry text and does not count warnings.
        for (const std::string& w : out.warnings)
            warned = warned || w.find("the list expires at") != std::string::npos;
        EXPECT_EQ(warned, row.warned);
    }
}

// Who may replace the served list: the same root or release key, a release key of the
// root that signed it, the root over its release key; anyone else only when told.
TEST(PublishTest, SignRefusesAnotherSignerUnlessTold) {
    // Each row signs a fresh folder as first, then as then. A refused second signing must leave
    // the folder alone and is repeated with newKey, which tells refusals that can be overridden
    // from those that cannot.
    struct Signer {
        uint8_t key;
        uint8_t root = 0;  // 0: the key signs as a root
        // The certificate's serial, not the list's; it is used only when root is set.
        uint64_t serial = 1;
        int64_t certExpires = kNow + 365 * 86400;
    };
    const auto options = [](const Signer& s, bool newKey) {
        publish::SignOptions o;
        o.newKey = newKey;
        if (s.root != 0)
            o.certificate = *publish::MakeCertificate(TestKey(s.root), TestPublicKey(s.key),
                                                      s.serial, s.certExpires);
        return o;
    };
    // Signer is written as key, root, certificate serial, expiry: {3, 1} is key 3 certified by
    // root 1. Going from {3, 1} to {1} is allowed since the root stands above its release key,
    // while {3, 1, 1} to {4, 1, 2} needs newKey in spite of the common root.
    const struct {
        const char* what;
        Signer first, then;
        const char* problem;  // without --new-key; "" when signed
        // Read only for rows with a problem. It is false for the lower certificate serial and for
        // the certificate about to expire: newKey does not lift these.
        bool signedWithNewKey;
        const char* warning = nullptr;
    } rows[] = {
        {"the same root again", {1}, {1}, "", true},
        {"another root", {1}, {2}, "signed by another key", true},
        {"a release key of the root that signed",
         {1},
         {3, 1},
         "",
         true,
         "signed by the root key itself"},
        {"the root over its release key", {3, 1}, {1}, "", true},
        {"another release key of the same root", {3, 1, 1}, {4, 1, 2}, "another release key", true},
        {"a lower certificate serial", {4, 1, 2}, {3, 1, 1}, "refuse serial 1", false},
        {"a release key of another root", {3, 1}, {3, 2}, "another root key", true},
        {"a certificate expiring within a day",
         {1},
         {3, 1, 1, kNow + 3600},
         "certify the release key again",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        SampleSet::Write(dir);
        const auto first = publish::SignServedSet(dir.path(), TestKey(row.first.key), kNow, kLater,
                                                  options(row.first, false));
        ASSERT_TRUE(first.problems.empty()) << AllProblems(first.problems);
        const auto before = trusttest::Snapshot(dir.path());
        const auto then = publish::SignServedSet(dir.path(), TestKey(row.then.key), kNow, kLater,
                                                 options(row.then, false));
        if (*row.problem) {
            EXPECT_TRUE(Mentions(then.problems, row.problem)) << AllProblems(then.problems);
            EXPECT_EQ(trusttest::Snapshot(dir.path()), before);
            // Starts from the first signer's list, as the refused attempt left nothing behind.
            const auto forced = publish::SignServedSet(dir.path(), TestKey(row.then.key), kNow,
                                                       kLater, options(row.then, true));
            EXPECT_EQ(forced.problems.empty(), row.signedWithNewKey)
                << AllProblems(forced.problems);
        } else {
            EXPECT_TRUE(then.problems.empty()) << AllProblems(then.problems);
            EXPECT_EQ(then.signer, TestPublicKey(row.then.key));
            EXPECT_EQ(ReadList(dir).certificate.has_value(), row.then.root != 0);
        }
        bool warned = false;
        for (const std::string& w : then.warnings)
            warned = warned || (row.warning && w.find(row.warning) != std::string::npos);
        EXPECT_EQ(warned, row.warning != nullptr);
    }
    // The certificate must be for the key that signs.
    TempDir dir;
    SampleSet::Write(dir);
    publish::SignOptions wrong;
    // Certifies key 4, while key 3 signs below. No list existed before, so a file update1.sig
    // could come only from the refused run.
    wrong.certificate = *publish::MakeCertificate(TestKey(1), TestPublicKey(4), 1, kLater);
    const auto out = publish::SignServedSet(dir.path(), TestKey(3), kNow, kLater, wrong);
    EXPECT_TRUE(Mentions(out.problems, "not for --key")) << AllProblems(out.problems);
    EXPECT_FALSE(dir.Exists("update1.sig"));
}

// Each case signs the sample set with key 1, tampers with the folder and checks it with key 1
// trusted. Where a case edits the parsed list, it signs it again with key 1, so the signature
// holds and a later check has to find the change.
TEST(PublishTest, VerifyFindsWhatALauncherWouldRefuse) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> tamper;
        const char* problem;
    };
    // fromEnd counts from 1 for the last byte and must not exceed the size. Flipping a bit keeps
    // the length, so the problem comes from the hash and not from the size.
    auto flipByte = [](const std::string& file, size_t fromEnd) {
        return [=](const TempDir& d) {
            std::string b = d.Read(file);
            b[b.size() - fromEnd] ^= 0x01;
            d.Write(file, b);
        };
    };
    const Case cases[] = {
        {"a byte changed in a plain file", flipByte("sound_bells.txt", 3),
         "sound_bells.txt: its SHA-256 differs from the listed one"},
        // The archive's last entry data sits before its central directory: 200 bytes
        // from the end lands in the directory or data, same size either way.
        {"a byte changed in an archive", flipByte("data_ui_pack.zip", 200),
         "data_ui_pack.zip: its SHA-256 differs from the listed one"},
        {"a file longer than listed",
         [](const TempDir& d) { d.Write("sound_bells.txt", std::string(SampleSet::kBells) + "!"); },
         "sound_bells.txt: 11 bytes, listed 10"},
        {"a file missing",
         [](const TempDir& d) { std::filesystem::remove(d.File("sound_bells.txt")); },
         "sound_bells.txt: missing"},
        {"a line added to the manifest",
         [](const TempDir& d) {
             // The added line names a file that is listed and present, so only the comparison of
             // the manifest itself can give the change away.
             d.Write("update1.htm", std::string(SampleSet::kManifest) + "10098 sound_bells.txt\n");
         },
         "the manifest is not the one the list was signed for"},
        {"a list signed by another key",
         [](const TempDir& d) {
             // The list has to go first: with key 1's list present, signing with key 2 is refused
             // as another signer.
             std::filesystem::remove(d.File("update1.sig"));
             std::filesystem::remove(d.File("update1.history"));
             ASSERT_TRUE(SignWith(d, 2).problems.empty());
         },
         "not signed by a trusted publisher key"},
        {"an expired list",
         [](const TempDir& d) {
             // Signed past the tool, which refuses so short a life.
             trust::SignedList list = ReadList(d);
             // Expiry equal to the time of the check already counts as expired; 1700000000 is the
             // 22:13:20 in the message.
             list.expires = kNow;
             d.Write("update1.sig", *publish::SignList(list, TestKey(1)));
         },
         "the signed list expired at 2023-11-14T22:13:20Z"},
        {"a list from another set",
         [](const TempDir& d) {
             // Signed by the same key at the same time and with the same serial, so nothing but
             // the manifest differs from what the folder's own list says.
             TempDir other;
             SampleSet::Write(other);
             other.Write("update1.htm", std::string(SampleSet::kManifest) + "10098\n");
             ASSERT_TRUE(SignWith(other).problems.empty());
             d.Write("update1.sig", other.Read("update1.sig"));
         },
         "the manifest is not the one the list was signed for"},
        {"an entry listed with another hash",
         [](const TempDir& d) {
             trust::SignedList list = ReadList(d);
             // Entry 2 is data/ui/shared.bmp. The archive itself stays intact, so the hash of the
             // file passes and the entry has to be compared with the archive's contents.
             list.files[0].entries[2].sha256[0] ^= 1;
             list.serial = 9;
             d.Write("update1.sig", *publish::SignList(list, TestKey(1)));
         },
         "data_ui_pack.zip: data/ui/shared.bmp: its SHA-256 differs from the listed one"},
        {"an entry the archive does not install",
         [](const TempDir& d) {
             trust::SignedList list = ReadList(d);
             // The opposite direction: the listed entries are also checked against what the
             // archive installs, so a surplus line does not go unnoticed.
             list.files[0].entries.push_back({"data/ui/extra.bmp", 1, {}});
             d.Write("update1.sig", *publish::SignList(list, TestKey(1)));
         },
         "data_ui_pack.zip: data/ui/extra.bmp: listed but the archive does not install it"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SampleSet::Write(dir);
        ASSERT_TRUE(SignWith(dir).problems.empty()) << c.name;
        c.tamper(dir);
        const auto problems = publish::CheckServedSet(dir.path(), {TestPublicKey(1)}, kNow);
        EXPECT_TRUE(Mentions(problems, c.problem)) << c.name << ":\n" << AllProblems(problems);
    }
}

}  // namespace

namespace {

// A set with contents large enough for block hashes at 4 KiB blocks from 8 KiB: a
// plain file, an archive (as it is served) and its large entry, and a second plain
// file of the first one's bytes.
publish::SignOptions SmallBlocks() {
    // Lowered from the defaults, which give the small files of these tests no blocks. Contents
    // from 8192 bytes on are cut into blocks of 4096.
    publish::SignOptions options;
    options.blocks.blockSize = 4096;
    options.blocks.from = 8192;
    return options;
}

void WriteBlockSet(const TempDir& dir) {
    dir.Write("update1.htm", "10050\n10095 data_big.bin\n10095 data_pack.zip\n10096 copy.bin\n");
    // 10000 bytes are three blocks: 4096, 4096 and 1808. copy.bin uses the same size and seed, so
    // its bytes are equal. In the archive only ui/big.bmp, with 9000 bytes, reaches the threshold.
    dir.Write("data_big.bin", zipfixture::Noise(10000, 1));
    dir.Write("copy.bin", zipfixture::Noise(10000, 1));
    dir.Write("data_pack.zip", Zip({{.name = "ui/big.bmp", .data = zipfixture::Pattern(9000, 2)},
                                    {.name = "ui/small.bmp", .data = "small"}}));
}

// The expected content of a block file: the raw 32-byte SHA-256 digests one after another, without
// header or separators. substr stops at the end, so the last, shorter block is hashed at its own
// length; empty input gives empty output.
std::string HashesOf(const std::string& bytes, size_t block) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += block) {
        auto d = *trust::HashBytes(bytes.substr(at, block));
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return out;
}

}  // namespace

TEST(PublishTest, LargeContentsGetOneBlockFileEachAndKeepIt) {
    TempDir dir;
    WriteBlockSet(dir);
    const publish::SignOutcome out =
        publish::SignServedSet(dir.path(), TestKey(1), kNow, kLater, SmallBlocks());
    ASSERT_TRUE(out.problems.empty()) << AllProblems(out.problems);
    EXPECT_EQ(out.blockFiles, 3u);
    const trust::SignedList list = ReadList(dir);
    ASSERT_EQ(list.blocks.size(), 3u);
    // The plain file's bytes (its copy shares them), the archive's, then its entry's.
    const trust::ListedBlocks& file = list.blocks[0];
    EXPECT_EQ(file.size, 10000u);
    EXPECT_EQ(file.blockSize, 4096u);
    // The name begins with that of the file listed first among those with these bytes and ends in
    // .blocks, seven characters.
    EXPECT_EQ(file.name.rfind("data_big.bin.", 0), 0u) << file.name;
    EXPECT_EQ(file.name.substr(file.name.size() - 7), ".blocks");
    EXPECT_EQ(dir.Read(file.name), HashesOf(zipfixture::Noise(10000, 1), 4096));
    // Three digests of 32 bytes make this file 96 bytes long, the size that the history check
    // below expects.
    EXPECT_EQ(trust::ToHex(file.fileSha256), trusttest::HexHash(dir.Read(file.name)));
    EXPECT_EQ(list.blocks[1].name.rfind("data_pack.zip.", 0), 0u) << list.blocks[1].name;
    // For an entry the '/' of its path ui/big.bmp is written as '_', which keeps the block file in
    // the served folder itself.
    EXPECT_EQ(list.blocks[2].name.rfind("ui_big.bmp.", 0), 0u) << list.blocks[2].name;
    EXPECT_EQ(dir.Read(list.blocks[2].name), HashesOf(zipfixture::Pattern(9000, 2), 4096));
    // copy.bin is included: it must have blocks set though no block file bears its name.
    for (const trust::ListedFile& f : list.files)
        EXPECT_TRUE(f.blocks.has_value()) << f.name;
    // Recorded as published: the name never comes back with other bytes.
    EXPECT_NE(dir.Read("update1.history").find("file " + file.name + " 96 "), std::string::npos)
        << dir.Read("update1.history");
    EXPECT_TRUE(publish::CheckServedSet(dir.path(), {TestPublicKey(1)}, kNow).empty());

    // Signed again: the same files, not written again.
    const ino_t inode = Inode(dir.File(file.name));
    ASSERT_TRUE(publish::SignServedSet(dir.path(), TestKey(1), kNow, kLater, SmallBlocks())
                    .problems.empty());
    EXPECT_EQ(ReadList(dir).blocks.size(), 3u);
    EXPECT_EQ(Inode(dir.File(file.name)), inode);

    // The default sizes give these small files none, and an unusable block size is
    // refused before anything is written.
    ASSERT_TRUE(SignWith(dir).problems.empty());
    EXPECT_TRUE(ReadList(dir).blocks.empty());
    publish::SignOptions odd = SmallBlocks();
    odd.blocks.blockSize = 100;
    const auto before = trusttest::Snapshot(dir.path());
    const publish::SignOutcome refused =
        publish::SignServedSet(dir.path(), TestKey(1), kNow, kLater, odd);
    EXPECT_TRUE(Mentions(refused.problems, "a block size of 100 bytes"))
        << AllProblems(refused.problems);
    EXPECT_EQ(trusttest::Snapshot(dir.path()), before);
}

// Besides a block file's presence, three checks are told apart: its own hash against the list, its
// digests against the real contents, and the listed contents' hash against the files and entries.
TEST(PublishTest, VerifyChecksEachBlockFile) {
    struct Case {
        const char* name;
        // Gets the list as signed, because block file names are made at signing and are not known
        // beforehand.
        std::function<void(const TempDir&, const trust::SignedList&)> tamper;
        const char* problem;
    };
    const Case cases[] = {
        {"a block file missing",
         [](const TempDir& d, const trust::SignedList& l) {
             std::filesystem::remove(d.File(l.blocks[0].name));
         },
         "No such file or directory"},
        {"a block file changed",
         [](const TempDir& d, const trust::SignedList& l) {
             std::string b = d.Read(l.blocks[2].name);
             b[5] ^= 1;
             d.Write(l.blocks[2].name, b);
         },
         "its contents were not the published ones"},
        {"block hashes listed of other blocks",
         [](const TempDir& d, const trust::SignedList& l) {
             // A consistent file and line, but not the hashes of the entry's blocks.
             trust::SignedList list = l;
             std::string b = d.Read(l.blocks[2].name);
             b[5] ^= 1;
             d.Write(l.blocks[2].name, b);
             // The changed block file gets a matching fileSha256 and the list a new signature, so
             // only hashing the entry's blocks again can find the wrong digest.
             list.blocks[2].fileSha256 = *trust::HashBytes(b);
             d.Write("update1.sig", *publish::SignList(list, TestKey(1)));
         },
         "its block hashes are not those of the contents it is listed for"},
        {"block hashes of contents nothing has",
         [](const TempDir& d, const trust::SignedList& l) {
             trust::SignedList list = l;
             list.blocks[2].sha256[0] ^= 1;
             d.Write("update1.sig", *publish::SignList(list, TestKey(1)));
         },
         "block hashes of contents that no listed file or entry has"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteBlockSet(dir);
        ASSERT_TRUE(publish::SignServedSet(dir.path(), TestKey(1), kNow, kLater, SmallBlocks())
                        .problems.empty());
        c.tamper(dir, ReadList(dir));
        const auto problems = publish::CheckServedSet(dir.path(), {TestPublicKey(1)}, kNow);
        EXPECT_TRUE(Mentions(problems, c.problem)) << c.name << ":\n" << AllProblems(problems);
    }
}
