// Verifying an installation against the signed list and the record: each kind of
// damage found with its reason by the full check, the quick check's use of the
// record, files of pending versions and the player's settings left out, and the
// "already in place" check of a patch file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <string>

#include "repair/filecheck.h"
#include "repair/verify.h"
#include "tests/repair/repairfixture.h"

namespace repair_test {
namespace {

using repair::Depth;
using repair::Fault;
using repair::VerifyOptions;
using repair::VerifyReport;

// Sets a file's modification time (nanoseconds) back, as a careful hand would.
void SetMtime(const std::string& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec MtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

class Verify : public InstalledGame {
  protected:
    VerifyReport Run(Depth depth, unsigned threads = 2) {
        VerifyOptions options;
        options.depth = depth;
        options.threads = threads;
        options.list = &set.list;
        auto report = repair::Verify(record, options);
        EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().Message());
        return report ? *report : VerifyReport{};
    }
};

TEST_F(Verify, SoundInstallationPassesBothChecks) {
    const VerifyReport quick = Run(Depth::kQuick);
    EXPECT_TRUE(quick.sound());
    EXPECT_EQ(quick.files, set.Installed().size());
    EXPECT_EQ(quick.hashed, 0u);  // the record vouches for every file
    const VerifyReport full = Run(Depth::kFull);
    EXPECT_TRUE(full.sound());
    EXPECT_EQ(full.hashed, full.files);
}

struct Damage {
    const char* what;
    const char* path;
    std::function<void(const std::string& path)> apply;
    Fault fault;
    const char* describe;  // Problem::Describe()
    bool quickFinds;
};

TEST_F(Verify, EachDamageIsFoundWithItsReason) {
    const Damage cases[] = {
        {"a changed byte, size and time restored", "data/ui/a.bmp",
         [](const std::string& p) {
             const timespec before = MtimeOf(p);
             std::string bytes = ReadFile(p);
             bytes[35000] ^= 0x20;
             WriteFile(p, bytes);
             SetMtime(p, before);
         },
         Fault::kChangedContent, "data/ui/a.bmp: changed content", false},
        {"a deleted file", "sound/bells.txt", [](const std::string& p) { fs::remove(p); },
         Fault::kMissing, "sound/bells.txt: missing", true},
        {"a truncated file", "map/m1.dat", [](const std::string& p) { fs::resize_file(p, 100); },
         Fault::kWrongSize, "map/m1.dat: wrong size (100 bytes instead of 9000)", true},
        {"a directory in its place", "data/ui/b.bmp",
         [](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         Fault::kNotAFile, "data/ui/b.bmp: a directory where a file should be", true},
        {"a FIFO in its place", "data/font.bin",
         [](const std::string& p) {
             fs::remove(p);
             ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         },
         Fault::kNotAFile, "data/font.bin: a FIFO where a file should be", true},
        {"a file where its directory should be", "map/m2.dat",
         [](const std::string&) {
             fs::remove_all("map");
             WriteFile("map", "x");
         },
         Fault::kMissing, "map/m2.dat: missing", true},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchInstallDir fresh;
        repair::InstallRecord rec;
        ASSERT_TRUE(rec.Open());
        set.Install(rec);
        c.apply(c.path);

        VerifyOptions options;
        options.list = &set.list;
        options.depth = Depth::kFull;
        auto full = repair::Verify(rec, options);
        ASSERT_TRUE(full);
        std::vector<repair::Problem> problems = full->problems;
        // The file where a directory should be takes map/m1.dat with it.
        std::erase_if(problems, [&](const repair::Problem& p) { return p.path != c.path; });
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].fault, c.fault);
        EXPECT_EQ(problems[0].Describe(), c.describe);
        EXPECT_FALSE(problems[0].provider.empty());
        EXPECT_EQ(full->problems.size(), c.path == std::string("map/m2.dat") ? 2u : 1u);

        options.depth = Depth::kQuick;
        auto quick = repair::Verify(rec, options);
        ASSERT_TRUE(quick);
        EXPECT_EQ(!quick->sound(), c.quickFinds);
    }
}

TEST_F(Verify, QuickCheckHashesOnlyWhatChangedAndRemembersIt) {
    // Touched, not changed: hashed once, found sound, and then known again.
    const timespec later{MtimeOf("map/m1.dat").tv_sec + 100, 5};
    SetMtime("map/m1.dat", later);
    VerifyReport first = Run(Depth::kQuick);
    EXPECT_TRUE(first.sound());
    EXPECT_EQ(first.hashed, 1u);
    EXPECT_EQ(first.bytesHashed, 9000u);
    EXPECT_EQ(Run(Depth::kQuick).hashed, 0u);

    // Rewritten with other bytes of the same size: the new time gives it away.
    std::string bytes = ReadFile("data/ui/c.bmp");
    bytes[0] ^= 1;
    WriteFile("data/ui/c.bmp", bytes);
    SetMtime("data/ui/c.bmp", later);
    VerifyReport second = Run(Depth::kQuick);
    ASSERT_EQ(second.problems.size(), 1u);
    EXPECT_EQ(second.problems[0].path, "data/ui/c.bmp");
    EXPECT_EQ(second.problems[0].fault, Fault::kChangedContent);
}

TEST_F(Verify, FilesTheRecordAloneKnows) {
    // Installed by a version no longer published: only the record knows it.
    WriteFile("old/legacy.dat", "legacy bytes");
    ASSERT_TRUE(record.NoteFile("old/legacy.dat", Sha("legacy bytes")));
    // An archive noted by mistake: it is deleted once unpacked, so it is not missing.
    ASSERT_TRUE(record.Note("data/ui/pack.zip", 1, 1, Sha("zip")));
    EXPECT_TRUE(Run(Depth::kFull).sound());

    WriteFile("old/legacy.dat", "LEGACY BYTES");
    VerifyReport report = Run(Depth::kFull);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].path, "old/legacy.dat");
    EXPECT_EQ(report.problems[0].fault, Fault::kChangedContent);
    EXPECT_EQ(report.problems[0].provider, "");

    // Against an old server (no list) the record is all there is to check.
    fs::remove("sound/bells.txt");
    VerifyOptions options;
    options.depth = Depth::kFull;
    auto alone = repair::Verify(record, options);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->problems.size(), 3u);
    EXPECT_EQ(alone->files, set.Installed().size() + 2);
    EXPECT_EQ(alone->problems[2].Describe(), "sound/bells.txt: missing");
}

TEST_F(Verify, PendingVersionsAndSettingsFilesAreLeftOut) {
    // A newer archive, not installed yet, installs a new file and replaces a.bmp.
    set.Add("data_ui_patch.zip", {{"data/ui/new.bmp", "new"}, {"data/ui/a.bmp", "newer a"}});
    // A patch may bring settings files; the player changes them afterwards.
    set.AddPlain("sound.txt", "default sounds\n");
    WriteFile("Sound.txt", "the player's own list\n");

    VerifyOptions options;
    options.list = &set.list;
    options.depth = Depth::kFull;
    options.pending = {"data_ui_patch.zip"};
    auto report = repair::Verify(record, options);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->sound()) << report->problems[0].Describe();

    options.pending.clear();
    report = repair::Verify(record, options);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->problems.size(), 2u);
    EXPECT_EQ(report->problems[0].Describe(),
              "data/ui/a.bmp: wrong size (70000 bytes instead of 7)");
    EXPECT_EQ(report->problems[0].provider, "data_ui_patch.zip");
    EXPECT_EQ(report->problems[1].Describe(), "data/ui/new.bmp: missing");
}

TEST_F(Verify, ThreadsAgreeAndProgressCountsEveryFile) {
    // Enough files that both threads take many.
    for (int i = 0; i < 300; ++i)
        set.AddPlain("many_f" + std::to_string(i) + ".dat", zipfixture::Noise(100 + i, i));
    for (const auto& [path, bytes] : set.Installed())
        WriteFile(path, bytes);
    fs::remove("many/f7.dat");
    fs::resize_file("many/f250.dat", 3);

    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        VerifyOptions options;
        options.list = &set.list;
        options.depth = Depth::kFull;
        options.threads = threads;
        size_t calls = 0;
        repair::VerifyProgress last;
        options.progress = [&](const repair::VerifyProgress& p) {
            ++calls;
            last = p;
        };
        auto report = repair::Verify(record, options);
        ASSERT_TRUE(report);
        ASSERT_EQ(report->problems.size(), 2u);
        EXPECT_EQ(report->problems[0].path, "many/f250.dat");
        EXPECT_EQ(report->problems[1].path, "many/f7.dat");
        EXPECT_EQ(calls, report->files);
        EXPECT_EQ(last.files, last.totalFiles);
        EXPECT_EQ(last.bytes, last.totalBytes);
    }

    VerifyOptions options;
    options.list = &set.list;
    options.depth = Depth::kFull;
    std::atomic<int> polls{0};
    options.cancelled = [&] { return ++polls > 10; };
    auto cancelled = repair::Verify(record, options);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().IsCancelled());
}

class AlreadyInPlace : public InstalledGame {};

TEST_F(AlreadyInPlace, PlainFilesAndArchivesWithEveryEntry) {
    testing_support::ScratchInstallDir other;
    repair::InstallRecord fresh;  // a record that knows nothing: every file is hashed
    ASSERT_TRUE(fresh.Open());
    for (const auto& [path, bytes] : set.Installed())
        WriteFile(path, bytes);
    for (const trust::ListedFile& f : set.list.files)
        EXPECT_TRUE(repair::AlreadyInPlace(f, &fresh)) << f.name;
    // What was hashed is known now.
    EXPECT_EQ(fresh.size(), set.Installed().size());

    const trust::ListedFile& pack = set.list.files[0];
    const trust::ListedFile& bells = set.list.files[1];
    fs::remove("data/ui/c.bmp");  // the archive's last entry
    EXPECT_FALSE(repair::AlreadyInPlace(pack, &fresh));
    WriteFile("sound/bells.txt", "ding dinG\n");
    EXPECT_FALSE(repair::AlreadyInPlace(bells, &fresh));
    EXPECT_FALSE(repair::AlreadyInPlace(bells, nullptr));

    // An archive that writes no file brings only directories: fetched all the same.
    trust::ListedFile dirsOnly{"data_empty.zip", 22, Sha("x"), {}};
    EXPECT_FALSE(repair::AlreadyInPlace(dirsOnly, &fresh));
}

}  // namespace
}  // namespace repair_test
