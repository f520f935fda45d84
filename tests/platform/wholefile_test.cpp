// Whole small files: a bounded read that never blocks, and a replacement that
// readers see whole or not at all, even when a call under it fails.
#include "platform/wholefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/testhooks.h"
#include "tests/support/testsupport.h"

namespace {

using platform::testhooks::FaultyFileOps;
using testing_support::ScratchInstallDir;

TEST(ReadWholeFile, BoundedRegularFilesOnly) {
    ScratchInstallDir dir;
    dir.Write("small", "12345");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
    EXPECT_EQ(*platform::ReadWholeFile(dir.File("small"), 5), "12345");
    const struct {
        const char* name;
        uint64_t limit;
        const char* reason;
    } refused[] = {
        {"small", 4, "larger than 4 bytes"},
        {"fifo", 100, "not a regular file"},
        {"missing", 100, "No such file or directory"},
    };
    for (const auto& r : refused) {
        auto got = platform::ReadWholeFile(dir.File(r.name), r.limit);
        ASSERT_FALSE(got) << r.name;
        EXPECT_NE(got.error().Message().find(r.reason), std::string::npos) << got.error().Message();
    }
}

TEST(ReplaceFile, WholeOrNotAtAllWithItsMode) {
    ScratchInstallDir dir;
    const std::string path = dir.File("list");
    ASSERT_TRUE(platform::ReplaceFile(path, "first", 0600));
    EXPECT_EQ(dir.Read("list"), "first");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Each call under the replacement fails in turn: the old bytes stay, no
    // temporary is left, and the error says what was being done.
    const struct {
        FaultyFileOps::Call call;
        const char* doing;
    } faults[] = {
        {FaultyFileOps::kOpen, "creating a temporary"},
        {FaultyFileOps::kWrite, "writing"},
        {FaultyFileOps::kFsync, "syncing"},
        {FaultyFileOps::kRename, "renaming"},
    };
    for (const auto& f : faults) {
        FaultyFileOps ops;
        ops.Fail(f.call, EIO);
        platform::testhooks::ScopedFileOps scoped(ops);
        platform::Status s = platform::ReplaceFile(path, "second, longer");
        ASSERT_FALSE(s) << f.doing;
        EXPECT_NE(s.error().Message().find(f.doing), std::string::npos) << s.error().Message();
        EXPECT_EQ(dir.Read("list"), "first") << f.doing;
        EXPECT_EQ(dir.List(), std::vector<std::string>{"list"}) << f.doing;
    }
    // A disk that takes only part of the bytes: WriteAll goes on after the short
    // write and then fails with the disk's reason.
    {
        FaultyFileOps ops;
        ops.FailWritesAfter(3);
        platform::testhooks::ScopedFileOps scoped(ops);
        platform::Status s = platform::ReplaceFile(path, "second, longer");
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().IsNoSpace()) << s.error().Message();
    }
    EXPECT_EQ(dir.Read("list"), "first");
    ASSERT_TRUE(platform::ReplaceFile(path, "second"));
    EXPECT_EQ(dir.Read("list"), "second");
}

}  // namespace

// A file that holds the bytes already is kept (and synced), not replaced; anything
// else is no match and the caller replaces it.
TEST(HoldsAlready, OnlyTheSameBytesInARegularFileOfThatName) {
    ScratchInstallDir dir;
    dir.Write("Config.bin", "0123456789");
    dir.Write("Music.txt", "a\r\nb\r\n");
    ASSERT_EQ(symlink("Config.bin", dir.File("link.bin").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string bytes;
        bool held;
    } cases[] = {
        {"Config.bin", "0123456789", true},
        {"config.BIN", "0123456789", true},  // matched as AtomicFile matches names
        {"Music.txt", "a\r\nb\r\n", true},
        {"Config.bin", "0123456780", false},
        {"Config.bin", "012345678", false},    // a prefix of it
        {"Config.bin", "01234567890", false},  // longer
        {"Music.txt", "a\nb\n", false},
        {"link.bin", "0123456789", false},  // a link is replaced, not written through
        {"folder", "", false},
        {"missing", "", false},
    };
    for (const Case& c : cases) {
        FaultyFileOps ops;
        platform::testhooks::ScopedFileOps scoped(ops);
        EXPECT_EQ(platform::HoldsAlready(c.name, c.bytes), c.held) << c.name << " " << c.bytes;
        // What it keeps it makes durable, as a replacement would have been.
        EXPECT_EQ(ops.calls(FaultyFileOps::kFsync), c.held ? 1 : 0) << c.name;
    }
    // A sync that fails is no match: the caller's replacement reports it.
    FaultyFileOps ops;
    platform::testhooks::ScopedFileOps scoped(ops);
    ops.Fail(FaultyFileOps::kFsync, EIO);
    EXPECT_FALSE(platform::HoldsAlready("Config.bin", "0123456789"));
}
