#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/testsupport.h"

using testing_support::ScratchInstallDir;

namespace {

std::string ReadAllWith(FILE* f, int bufsize) {
    std::string out;
    std::vector<char> buf(bufsize);
    while (platform::TextGets(buf.data(), bufsize, f))
        out += std::string(buf.data()) + "|";
    return out;
}

// Resolves `name` often enough for its directory's listing to be kept, as in a
// run that creates many files there; every answer must agree.
std::string Lookup(const std::string& name) {
    const std::string first = platform::ResolveName(name);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(platform::ResolveName(name), first) << name;
    return first;
}

// Runs a shell command in the scratch directory: a change made by another process.
void Elsewhere(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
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

TEST(ResolveName, MatchesEveryComponentWithoutRegardToCase) {
    ScratchInstallDir dir;
    dir.Write("Data/UI/B.bmp", "x");
    EXPECT_EQ(platform::ResolveName("data/ui/b.bmp"), "Data/UI/B.bmp");
    EXPECT_EQ(platform::ResolveName("DATA/Ui/new.bmp"), "Data/UI/new.bmp");
    // From the first missing component on, the name is taken as written.
    EXPECT_EQ(platform::ResolveName("data/Sub/Deeper/f"), "Data/Sub/Deeper/f");
    EXPECT_EQ(platform::ResolveName("/abs/Path"), "/abs/Path");
    EXPECT_EQ(platform::ResolveName("./data//ui/b.bmp"), "Data/UI/B.bmp");
}

TEST(ResolveName, ExactSpellingWinsAndChoiceIsStable) {
    ScratchInstallDir dir;
    dir.Write("config.bin", "a");
    dir.Write("Config.bin", "b");
    EXPECT_EQ(platform::ResolveName("config.bin"), "config.bin");
    EXPECT_EQ(platform::ResolveName("Config.bin"), "Config.bin");
    EXPECT_EQ(platform::ResolveName("CONFIG.BIN"), "Config.bin");  // smallest spelling
}

// Directory listings are kept between lookups; what other processes change in
// between must show at once.
TEST(ResolveName, SeesChangesMadeByOtherProcessesAfterALookup) {
    ScratchInstallDir dir;
    dir.Write("Data/b.txt", "");
    EXPECT_EQ(Lookup("DATA/NEW.TXT"), "Data/NEW.TXT");
    EXPECT_EQ(Lookup("data/B.TXT"), "Data/b.txt");

    Elsewhere("touch Data/new.txt Data/B.txt");
    EXPECT_EQ(Lookup("DATA/NEW.TXT"), "Data/new.txt");
    EXPECT_EQ(Lookup("data/b.TXT"), "Data/B.txt");  // now the smallest

    Elsewhere("mv Data/B.txt Data/other && rm Data/new.txt");
    EXPECT_EQ(Lookup("DATA/NEW.TXT"), "Data/NEW.TXT");
    EXPECT_EQ(Lookup("data/B.TXT"), "Data/b.txt");
    Elsewhere("rm Data/b.txt");
    EXPECT_EQ(Lookup("data/B.TXT"), "Data/B.TXT");
}

TEST(ResolveName, FollowsDirectoriesThatAreReplacedOrMoved) {
    ScratchInstallDir dir;
    dir.Write("Sub/a.txt", "");
    EXPECT_EQ(Lookup("sub/A.TXT"), "Sub/a.txt");
    // Removed and made again under the same name.
    Elsewhere("rm -r Sub && mkdir Sub && touch Sub/b.txt");
    EXPECT_EQ(Lookup("sub/A.TXT"), "Sub/A.TXT");
    EXPECT_EQ(Lookup("SUB/B.TXT"), "Sub/b.txt");
    // Moved away, another directory in its place.
    Elsewhere("mv Sub Moved && mkdir Sub && touch Sub/c.txt Moved/d.txt");
    EXPECT_EQ(Lookup("SUB/B.TXT"), "Sub/B.TXT");
    EXPECT_EQ(Lookup("sub/C.TXT"), "Sub/c.txt");
    EXPECT_EQ(Lookup("moved/B.TXT"), "Moved/b.txt");
    EXPECT_EQ(Lookup("moved/D.TXT"), "Moved/d.txt");
}

TEST(ResolveName, StaysRightAcrossManyDirectoriesAndLostChangeEvents) {
    ScratchInstallDir dir;
    // More directories than are kept listed at once.
    for (int i = 0; i < 100; ++i)
        dir.Write("D" + std::to_string(i) + "/f.txt", "");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(Lookup("d" + std::to_string(i) + "/F.TXT"), "D" + std::to_string(i) + "/f.txt");
    Elsewhere("touch D0/g.txt D99/g.txt");
    EXPECT_EQ(Lookup("d0/G.TXT"), "D0/g.txt");
    EXPECT_EQ(Lookup("d99/G.TXT"), "D99/g.txt");

    // More changes than the kernel queues for a reader: some are dropped.
    long queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 100000)
        GTEST_SKIP() << "change queue limit " << queued;
    ASSERT_TRUE(platform::MakeDirs("Many"));
    EXPECT_EQ(Lookup("many/LAST.TXT"), "Many/LAST.TXT");
    for (long i = 0; i <= queued; ++i)
        close(open(("Many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
    close(open("Many/Last.txt", O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(Lookup("many/LAST.TXT"), "Many/Last.txt");
}

TEST(ResolveName, ThreadsCreatingAndLookingUpInOneDirectoryAgree) {
    ScratchInstallDir dir;
    ASSERT_TRUE(platform::MakeDirs("Dir"));
    auto work = [](int t) {
        for (int i = 0; i < 200; ++i) {
            const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i) + ".txt";
            close(open(("Dir/" + name).c_str(), O_WRONLY | O_CREAT, 0644));
            std::string upper = name;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(platform::ResolveName("dir/" + upper), "Dir/" + name);
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
}

TEST(TextGets, ReadsCrLfAndLfAsOneLineEnd) {
    ScratchInstallDir dir;
    struct Case {
        std::string bytes;
        int bufsize;
        std::string lines;
    } cases[] = {
        {"a\r\nb\nc", 255, "a\n|b\n|c|"},
        {"a\rb\r\n", 255, "a\rb\n|"},    // a lone CR is an ordinary byte
        {"abc\r\n", 4, "abc|\n|"},       // CR LF split by the buffer still reads as LF
        {"abcdef\n", 4, "abc|def|\n|"},  // a long line continues in the next read
        {"x\r", 255, "x\r|"},
        {"", 255, ""},
    };
    for (const auto& c : cases) {
        dir.Write("t.txt", c.bytes);
        FILE* f = platform::OpenFile("T.TXT", "rt");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ReadAllWith(f, c.bufsize), c.lines) << testing::PrintToString(c.bytes);
        fclose(f);
    }
}

TEST(AtomicFile, ReplacesOnlyOnCommit) {
    ScratchInstallDir dir;
    dir.Write("Music.txt", "old");
    {
        platform::AtomicFile f;
        ASSERT_TRUE(f.Open("music.TXT"));
        f.Write("new content");
        EXPECT_EQ(dir.Read("Music.txt"), "old");
        EXPECT_TRUE(dir.Exists(".Music.txt.orv-part"));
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

TEST(AtomicFile, OverwritesALeftoverTemporaryAndKeepsTheFileMode) {
    ScratchInstallDir dir;
    dir.Write("ORV.EXE", "old");
    chmod(dir.File("ORV.EXE").c_str(), 0755);
    dir.Write(".ORV.EXE.orv-part", "left by a killed run");
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("orv.exe"));
    f.Write("new");
    ASSERT_TRUE(f.Commit(false));
    EXPECT_EQ(dir.Read("ORV.EXE"), "new");
    struct stat st;
    ASSERT_EQ(stat(dir.File("ORV.EXE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"ORV.EXE"});
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFile) {
    ScratchInstallDir dir;
    dir.Write("Config.bin", "old-bytes");
    platform::SetAtomicWriteFailureAfter(4);
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("Config.bin"));
    EXPECT_FALSE(f.Write("0123456789"));
    EXPECT_FALSE(f.Commit());
    platform::SetAtomicWriteFailureAfter(-1);
    EXPECT_EQ(dir.Read("Config.bin"), "old-bytes");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Config.bin"});
}

TEST(FileHelpers, MakeDirsAndMakeWritable) {
    ScratchInstallDir dir;
    dir.Write("Data/x", "");
    ASSERT_TRUE(platform::MakeDirs("data/UI/sub"));
    EXPECT_TRUE(dir.Exists("Data/UI/sub"));
    EXPECT_FALSE(dir.Exists("data"));

    dir.Write("ro.txt", "");
    chmod(dir.File("ro.txt").c_str(), 0444);
    EXPECT_TRUE(platform::MakeWritable("RO.txt"));
    struct stat st;
    ASSERT_EQ(stat(dir.File("ro.txt").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_TRUE(platform::MakeWritable("missing.txt"));
}

TEST(DurableBatch, FilesAreInPlaceAtCommitAndReleasedByFlush) {
    ScratchInstallDir dir;
    dir.Write("Old/keep.txt", "old");
    const size_t before = OpenDescriptors();
    platform::DurableBatch batch;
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
    EXPECT_TRUE(batch.Flush());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(batch.Flush());  // nothing left: still fine
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"Old", "new"}));
}

TEST(DurableBatch, AbandonedBatchClosesEverythingAndReportsFailure) {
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

TEST(OpenFile, ADirectoryIsNoFile) {
    ScratchInstallDir dir;
    ASSERT_TRUE(platform::MakeDirs("Music.txt"));
    errno = 0;
    EXPECT_EQ(platform::OpenFile("music.txt", "rt"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    dir.Write("Settings.txt", "x");
    FILE* f = platform::OpenFile("settings.txt", "rt");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST(AtomicFile, LongNamesAndDirectoryNames) {
    ScratchInstallDir dir;
    // A name near the file system's limit still gets a temporary beside it.
    const std::string longName(250, 'n');
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open(longName));
    EXPECT_LE(f.temp_path().size(), 255u);
    EXPECT_EQ(f.temp_path(), platform::AtomicFile::TempNameFor(longName));  // stable
    f.Write("x");
    ASSERT_TRUE(f.Commit(false));
    EXPECT_EQ(dir.Read(longName), "x");
    EXPECT_EQ(dir.List(), std::vector<std::string>{longName});

    // A name that ends in a separator is a directory's, never a file's.
    dir.Write("data/keep", "");
    errno = 0;
    EXPECT_FALSE(f.Open("data/"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(f.Open("new/"));
    EXPECT_FALSE(dir.Exists("new"));
}
