// AtomicFile and DurableBatch, with failures injected at the real system calls.
#include "platform/atomicfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/durablebatch.h"
#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/support/testsupport.h"

using platform::Error;
using platform::testhooks::FaultyFileOps;
using platform::testhooks::ScopedFileOps;
using testing_support::ScratchInstallDir;

namespace {

bool IsTemporary(const std::string& name) {
    return name.size() > 9 && name.compare(name.size() - 9, 9, ".orv-part") == 0;
}

// Descriptors open now, leaving out the name lookups' change queue, which stays
// for the whole process once made.
size_t OpenDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) != "anon_inode:inotify")
            ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(AtomicFile, ReplacesOnlyOnCommit) {
    ScratchInstallDir dir;
    dir.Write("Music.txt", "old");
    {
        platform::AtomicFile f;
        ASSERT_TRUE(f.Open("music.TXT"));
        f.Write("new content");
        EXPECT_EQ(dir.Read("Music.txt"), "old");
        EXPECT_EQ(f.temp_path().rfind(".Music.txt.", 0), 0u) << f.temp_path();
        EXPECT_TRUE(IsTemporary(f.temp_path()));
        EXPECT_TRUE(dir.Exists(f.temp_path()));
        // Destroyed without Commit: the old file stays, the temporary goes.
    }
    EXPECT_EQ(dir.Read("Music.txt"), "old");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Music.txt"});

    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("music.txt", platform::AtomicFile::kText));
    f.Printf("%-4s|%d\n", "ab", 7);
    f.Write("z\n");
    ASSERT_TRUE(f.Commit());
    EXPECT_EQ(dir.Read("Music.txt"), "ab  |7\r\nz\r\n");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Music.txt"});
}

TEST(AtomicFile, KeepsTheModeOfTheFileItReplaces) {
    ScratchInstallDir dir;
    dir.Write("ORV.EXE", "old");
    chmod(dir.File("ORV.EXE").c_str(), 0755);
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("orv.exe"));
    f.Write("new");
    ASSERT_TRUE(f.Commit(false));
    EXPECT_EQ(dir.Read("ORV.EXE"), "new");
    struct stat st;
    ASSERT_EQ(stat(dir.File("ORV.EXE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Every temporary has a name of its own: two writers of one target, or of two long
// names that share their first 240 characters, never write into one file.
TEST(AtomicFile, TemporaryNamesAreUniquePerWriterAndTarget) {
    ScratchInstallDir dir;
    const std::string stem(240, 'n');
    const std::string names[] = {"Config.bin", "config.bin", stem + "-first", stem + "-second"};
    dir.Write("Config.bin", "old");
    platform::AtomicFile files[4];
    std::vector<std::string> temps;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(files[i].Open(names[i])) << files[i].error().Message();
        ASSERT_TRUE(files[i].Write("content " + std::to_string(i)));
        temps.push_back(files[i].temp_path());
        EXPECT_LE(temps.back().size(), static_cast<size_t>(NAME_MAX));
        EXPECT_TRUE(IsTemporary(temps.back())) << temps.back();
    }
    EXPECT_EQ(std::set<std::string>(temps.begin(), temps.end()).size(), 4u);
    EXPECT_NE(platform::AtomicFile::TempNameFor("Config.bin"),
              platform::AtomicFile::TempNameFor("Config.bin"));
    for (auto& f : files)
        ASSERT_TRUE(f.Commit(false)) << f.error().Message();
    EXPECT_EQ(dir.Read("Config.bin"), "content 1");  // the last writer's, whole
    EXPECT_EQ(dir.Read(stem + "-first"), "content 2");
    EXPECT_EQ(dir.Read(stem + "-second"), "content 3");
    EXPECT_EQ(dir.List(),
              (std::vector<std::string>{"Config.bin", stem + "-first", stem + "-second"}));
}

TEST(AtomicFile, ADirectorysNameIsNoFilesName) {
    ScratchInstallDir dir;
    dir.Write("data/keep", "");
    platform::AtomicFile f;
    errno = 0;
    EXPECT_FALSE(f.Open("data/"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(f.error().Message(), "writing data/: Is a directory");
    EXPECT_FALSE(f.Open("new/"));
    EXPECT_FALSE(dir.Exists("new"));
    // Not opened: nothing to write or commit, and it says so.
    EXPECT_FALSE(f.Write("x"));
    EXPECT_FALSE(f.Commit());
}

// A failure at each real call that writing rests on: the call reports it with its
// reason, the target keeps its old content and no temporary stays.
TEST(AtomicFile, FailuresAtTheRealCallsKeepTheOldFileAndTheirReason) {
    struct Case {
        const char* what;
        std::function<void(FaultyFileOps&)> inject;
        bool durable;
        Error::Kind kind;
        const char* message;
        bool newContentInPlace;  // only a failed sync of the directory comes after the rename
    } cases[] = {
        {"disk full after 10 bytes", [](FaultyFileOps& ops) { ops.FailWritesAfter(10); }, true,
         Error::Kind::kNoSpace, "writing Config.bin: No space left on device", false},
        {"disk full at once", [](FaultyFileOps& ops) { ops.FailWritesAfter(0); }, true,
         Error::Kind::kNoSpace, "writing Config.bin: No space left on device", false},
        {"write fails", [](FaultyFileOps& ops) { ops.Fail(FaultyFileOps::kWrite, EIO); }, false,
         Error::Kind::kIo, "writing Config.bin: Input/output error", false},
        {"fsync fails", [](FaultyFileOps& ops) { ops.Fail(FaultyFileOps::kFsync, EIO); }, true,
         Error::Kind::kIo, "syncing Config.bin: Input/output error", false},
        {"quota at fsync", [](FaultyFileOps& ops) { ops.Fail(FaultyFileOps::kFsync, EDQUOT); },
         true, Error::Kind::kNoSpace, "syncing Config.bin: Disk quota exceeded", false},
        {"close fails", [](FaultyFileOps& ops) { ops.Fail(FaultyFileOps::kClose, EIO); }, true,
         Error::Kind::kIo, "closing Config.bin: Input/output error", false},
        {"rename fails", [](FaultyFileOps& ops) { ops.Fail(FaultyFileOps::kRename, EXDEV); }, true,
         Error::Kind::kIo, "replacing Config.bin: Invalid cross-device link", false},
        {"directory sync fails",
         [](FaultyFileOps& ops) { ops.Fail(FaultyFileOps::kFsyncDir, EIO); }, true,
         Error::Kind::kIo, "syncing directory .: Input/output error", true},
    };
    const std::string content(100, 'n');
    for (const auto& c : cases) {
        ScratchInstallDir dir;
        dir.Write("Config.bin", "old-bytes");
        FaultyFileOps ops;
        ScopedFileOps scoped(ops);
        c.inject(ops);
        platform::AtomicFile f;
        ASSERT_TRUE(f.Open("config.bin")) << c.what;
        f.Write(content);
        EXPECT_FALSE(f.Commit(c.durable)) << c.what;
        EXPECT_EQ(f.error().kind(), c.kind) << c.what;
        EXPECT_EQ(f.error().Message(), c.message) << c.what;
        EXPECT_EQ(dir.Read("Config.bin"), c.newContentInPlace ? content : "old-bytes") << c.what;
        EXPECT_EQ(dir.List(), std::vector<std::string>{"Config.bin"}) << c.what;
    }
}

TEST(AtomicFile, AFailedOpenSaysWhy) {
    ScratchInstallDir dir;
    FaultyFileOps ops;
    ScopedFileOps scoped(ops);
    ops.Fail(FaultyFileOps::kOpen, ENOSPC);
    platform::AtomicFile f;
    EXPECT_FALSE(f.Open("Data/new.bin"));
    EXPECT_TRUE(f.error().IsNoSpace());
    EXPECT_EQ(f.error().Message(),
              "creating a temporary file for Data/new.bin: No space left on device");
    EXPECT_FALSE(f.Write("x"));
    EXPECT_FALSE(f.Commit());
    EXPECT_TRUE(dir.List().empty());
}

// The older hooks that tests elsewhere still use work through the same calls.
TEST(AtomicFile, OlderTestHooksStillFailTheRealCalls) {
    ScratchInstallDir dir;
    dir.Write("Config.bin", "old-bytes");
    platform::SetAtomicWriteFailureAfter(4);
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("Config.bin"));
    f.Write("0123456789");
    EXPECT_FALSE(f.Commit());
    platform::SetAtomicWriteFailureAfter(-1);
    EXPECT_TRUE(f.error().IsNoSpace());
    EXPECT_EQ(dir.Read("Config.bin"), "old-bytes");

    platform::SetSyncFailureForTest(true);
    ASSERT_TRUE(f.Open("Config.bin"));
    f.Write("0123456789");
    EXPECT_FALSE(f.Commit());
    platform::SetSyncFailureForTest(false);
    EXPECT_EQ(f.error().Message(), "syncing Config.bin: Input/output error");
    EXPECT_EQ(dir.Read("Config.bin"), "old-bytes");

    ASSERT_TRUE(f.Open("Config.bin"));
    f.Write("0123456789");
    EXPECT_TRUE(f.Commit());
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Config.bin"});
}

// How much other processes have left unwritten decides how the held files are
// made durable: one syncfs for the lot while it is little, a sync each otherwise.
struct SyncWay {
    const char* what;
    long long dirtyElsewhere;
    bool syncfs;
};
const SyncWay kSyncWays[] = {
    {"little unwritten elsewhere: one syncfs", 0, true},
    {"much unwritten elsewhere: a sync each", 1LL << 30, false},
};

TEST(DurableBatch, FilesAreInPlaceAtCommitAndReleasedByFlush) {
    for (const SyncWay& way : kSyncWays) {
        SCOPED_TRACE(way.what);
        ScratchInstallDir dir;
        dir.Write("Old/keep.txt", "old");
        platform::DurableBatch batch;
        const size_t before = OpenDescriptors();
        FaultyFileOps ops;  // counts the syncs
        ops.SetDirtyBytes(way.dirtyElsewhere);
        ScopedFileOps scoped(ops);
        // Enough files for several groups, and a large one that starts write-back early.
        for (int i = 0; i < 70; ++i) {
            platform::AtomicFile f;
            f.SyncWith(&batch);
            const std::string name = "new/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
            ASSERT_TRUE(platform::MakeDirs("new/d" + std::to_string(i % 3)));
            ASSERT_TRUE(f.Open(name));
            f.Write("content " + std::to_string(i));
            ASSERT_TRUE(f.Commit(false));
            EXPECT_EQ(dir.Read(name), "content " + std::to_string(i));
        }
        platform::AtomicFile big;
        big.SyncWith(&batch);
        ASSERT_TRUE(big.Open("OLD/KEEP.TXT"));
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(big.Write(block));
        ASSERT_TRUE(big.Commit(false));
        EXPECT_EQ(dir.Read("Old/keep.txt").size(), 20u << 20);
        EXPECT_TRUE(batch.Flush()) << batch.error().Message();
        if (way.syncfs) {
            EXPECT_EQ(ops.calls(FaultyFileOps::kSyncfs), 1);
            EXPECT_EQ(ops.calls(FaultyFileOps::kFsync), 0);
            EXPECT_EQ(ops.calls(FaultyFileOps::kFsyncDir), 0);
            // Write-back started early only for what is worth it: the large file's
            // pieces while it grew, none for the small ones.
            EXPECT_LT(ops.calls(FaultyFileOps::kSyncFileRange), 20);
        } else {
            EXPECT_EQ(ops.calls(FaultyFileOps::kSyncfs), 0);
            EXPECT_EQ(ops.calls(FaultyFileOps::kFsync), 71);
            // new/d0, new/d1, new/d2, new, Old and the installation directory itself.
            EXPECT_EQ(ops.calls(FaultyFileOps::kFsyncDir), 6);
        }
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_TRUE(batch.Flush());  // nothing left: still fine
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"Old", "new"}));
    }
}

// A file whose sync fails is named, whichever of many it is; the next Flush starts
// afresh.
TEST(DurableBatch, AFailedSyncAtTheRealCallFailsTheFlushWithItsReason) {
    struct Case {
        const char* what;
        long long dirtyElsewhere;
        FaultyFileOps::Call call;
        int err;
        int skip;
        const char* message;  // its start, up to the file's name
    } cases[] = {
        {"first file", 1LL << 30, FaultyFileOps::kFsync, EIO, 0, "syncing sub/f"},
        {"a later file", 1LL << 30, FaultyFileOps::kFsync, EIO, 39, "syncing sub/f"},
        {"quota", 1LL << 30, FaultyFileOps::kFsync, EDQUOT, 5, "syncing sub/f"},
        {"close after sync", 1LL << 30, FaultyFileOps::kClose, EIO, 0, "closing sub/f"},
        {"a directory", 1LL << 30, FaultyFileOps::kFsyncDir, EIO, 0, "syncing directory "},
        {"the file system at once", 0, FaultyFileOps::kSyncfs, EIO, 0, "syncing sub/f0:"},
        {"quota, at once", 0, FaultyFileOps::kSyncfs, EDQUOT, 0, "syncing sub/f0:"},
        {"close after syncfs", 0, FaultyFileOps::kClose, EIO, 3, "closing sub/f"},
        {"unknown elsewhere: a sync each", -1, FaultyFileOps::kFsync, EIO, 7, "syncing sub/f"},
    };
    for (const auto& c : cases) {
        ScratchInstallDir dir;
        ASSERT_TRUE(platform::MakeDirs("sub"));
        FaultyFileOps ops;
        ops.SetDirtyBytes(c.dirtyElsewhere);
        ScopedFileOps scoped(ops);
        platform::DurableBatch batch;
        for (int i = 0; i < 40; ++i) {
            platform::AtomicFile f;
            f.SyncWith(&batch);
            ASSERT_TRUE(f.Open("sub/f" + std::to_string(i)));
            f.Write("x");
            ASSERT_TRUE(f.Commit(false));
            // Fail from here, not in the files' own closes before the batch has them.
            if (i == 0)
                ops.Fail(c.call, c.err, c.skip);
        }
        EXPECT_FALSE(batch.Flush()) << c.what;
        EXPECT_EQ(batch.error().code(), c.err) << c.what;
        EXPECT_EQ(batch.error().Message().rfind(c.message, 0), 0u)
            << c.what << ": " << batch.error().Message();
        ops.Heal();
        EXPECT_TRUE(batch.Flush()) << c.what;
    }
}

// Files on another file system than the batch's directory are beyond its syncfs:
// each is synced on its own, while the rest share one syncfs.
TEST(DurableBatch, AFileOnAnotherFileSystemIsSyncedOnItsOwn) {
    ScratchInstallDir dir;
    if (access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no /dev/shm to write to";
    struct stat here, shm;
    ASSERT_EQ(stat(".", &here), 0);
    ASSERT_EQ(stat("/dev/shm", &shm), 0);
    if (here.st_dev == shm.st_dev)
        GTEST_SKIP() << "/dev/shm is on the test directory's file system";
    const std::string away = "/dev/shm/orv-batch-test-" + std::to_string(getpid());
    FaultyFileOps ops;
    ops.SetDirtyBytes(0);
    ScopedFileOps scoped(ops);
    platform::DurableBatch batch;
    for (const std::string& name : {std::string("a"), std::string("b"), away}) {
        platform::AtomicFile f;
        f.SyncWith(&batch);
        ASSERT_TRUE(f.Open(name));
        f.Write("x");
        ASSERT_TRUE(f.Commit(false));
    }
    EXPECT_TRUE(batch.Flush()) << batch.error().Message();
    unlink(away.c_str());
    EXPECT_EQ(ops.calls(FaultyFileOps::kSyncfs), 1);
    EXPECT_EQ(ops.calls(FaultyFileOps::kFsync), 1);
    // The directories on its path beyond the syncfs's reach ("." and "/" here are
    // within it).
    int beyond = 0;
    for (const char* d : {"/dev/shm", "/dev", "/"}) {
        struct stat st;
        beyond += stat(d, &st) == 0 && st.st_dev != here.st_dev;
    }
    EXPECT_EQ(ops.calls(FaultyFileOps::kFsyncDir), beyond);
}

TEST(DurableBatch, AbandonedBatchClosesEverything) {
    ScratchInstallDir dir;
    const size_t before = OpenDescriptors();
    {
        platform::DurableBatch batch;
        for (int i = 0; i < 10; ++i) {
            platform::AtomicFile f;
            f.SyncWith(&batch);
            ASSERT_TRUE(f.Open("f" + std::to_string(i)));
            f.Write("x");
            ASSERT_TRUE(f.Commit(false));
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(dir.Read("f9"), "x");

    platform::DurableBatch batch;
    platform::AtomicFile f;
    f.SyncWith(&batch);
    ASSERT_TRUE(f.Open("g"));
    ASSERT_TRUE(f.Commit(false));
    platform::SetSyncFailureForTest(true);
    EXPECT_FALSE(batch.Flush());
    platform::SetSyncFailureForTest(false);
    EXPECT_TRUE(batch.Flush());
}
