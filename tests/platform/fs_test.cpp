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

// Many names looked up at once answer exactly as each looked up alone: the
// spelling chosen (its own first, else the smallest), folders matched without
// regard to case, links followed, and names the folder listing cannot answer.
TEST(StatNames, AnswersAsEachNameLookedUpAlone) {
    ScratchInstallDir dir;
    dir.Write("Data/UI/b.bmp", "1");
    dir.Write("Data/UI/B.bmp", "22");
    dir.Write("Data/ui.txt", "333");
    dir.Write("Top.txt", "4444");
    dir.Write("other/x.txt", "55555");
    ASSERT_EQ(symlink("Top.txt", "link.txt"), 0);
    ASSERT_EQ(symlink("nowhere", "dangling.txt"), 0);
    const std::vector<std::string> names = {
        "data/ui/B.bmp",  // its own spelling among two
        "DATA/UI/b.BMP",  // neither: the smallest
        "Data/ui.TXT",      "top.txt",        "TOP.TXT",
        "link.txt",         "LINK.TXT",       "dangling.txt",
        "missing.txt",      "nofolder/a.txt", "Data/nofolder/a.txt",
        "other/../Top.txt", "./Top.txt",      "Data",
        "Data/UI/",         "other/X.TXT",    std::string(dir.path()) + "/Top.txt",
    };
    const auto many = platform::StatNames(names);
    ASSERT_EQ(many.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat alone;
        const bool there = platform::StatName(names[i], alone) == 0;
        ASSERT_EQ(many[i].has_value(), there) << names[i];
        if (there) {
            EXPECT_EQ(many[i]->st_ino, alone.st_ino) << names[i];
            EXPECT_EQ(many[i]->st_size, alone.st_size) << names[i];
        }
    }
    // And what they found is what is there.
    EXPECT_EQ(many[0]->st_size, 2);
    EXPECT_EQ(many[1]->st_size, 2);  // "B.bmp" sorts before "b.bmp"
    EXPECT_EQ(many[5]->st_size, 4);
    EXPECT_FALSE(many[7].has_value());
    EXPECT_FALSE(many[9].has_value());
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

TEST(FileHelpers, MakeDirsAndMakeWritable) {
    ScratchInstallDir dir;
    dir.Write("Data/x", "");
    ASSERT_TRUE(platform::MakeDirs("data/UI/sub"));
    EXPECT_TRUE(dir.Exists("Data/UI/sub"));
    EXPECT_FALSE(dir.Exists("data"));

    // A file in the way: the reason names it.
    platform::Status made = platform::MakeDirectories("data/X/deeper");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), "creating directory Data/x: Not a directory");
    errno = 0;
    EXPECT_FALSE(platform::MakeDirs("data/X/deeper"));
    EXPECT_EQ(errno, ENOTDIR);

    dir.Write("ro.txt", "");
    chmod(dir.File("ro.txt").c_str(), 0444);
    EXPECT_TRUE(platform::MakeWritable("RO.txt"));
    struct stat st;
    ASSERT_EQ(stat(dir.File("ro.txt").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_TRUE(platform::MakeWritable("missing.txt"));
}

// Only regular files open, and nothing under a file's name can make the open wait:
// a FIFO would block a reader until some writer came.
TEST(OpenFile, OpensRegularFilesOnlyAndNeverWaits) {
    ScratchInstallDir dir;
    dir.Write("Settings.txt", "settings");
    ASSERT_TRUE(platform::MakeDirs("Music.txt"));
    for (const char* fifo : {"Music.ini", "Config.bin", "sound.txt"})
        ASSERT_EQ(mkfifo(dir.File(fifo).c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero.txt").c_str()), 0);
    ASSERT_EQ(symlink("Settings.txt", dir.File("link.txt").c_str()), 0);
    testing_support::FifoWatchdog watchdog(
        {dir.File("Music.ini"), dir.File("Config.bin"), dir.File("sound.txt")});
    struct Case {
        const char* name;
        const char* mode;
        int err;              // 0: opens
        const char* message;  // of the refusal
    } cases[] = {
        {"SETTINGS.TXT", "rt", 0, ""},
        {"link.txt", "rb", 0, ""},  // a link to a regular file is that file
        {"music.txt", "rt", EISDIR, "opening Music.txt: Is a directory"},
        {"music.ini", "rt", EINVAL, "opening Music.ini: not a regular file"},
        {"config.bin", "rb", EINVAL, "opening Config.bin: not a regular file"},
        {"Config.bin", "r+b", EINVAL, "opening Config.bin: not a regular file"},
        {"zero.txt", "rb", EINVAL, "opening zero.txt: not a regular file"},
        {"missing.txt", "rt", ENOENT, "opening missing.txt: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto f = platform::OpenRegularFile(c.name, c.mode);
        errno = 0;
        FILE* legacy = platform::OpenFile(c.name, c.mode);
        if (c.err == 0) {
            ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
            char buf[16] = {};
            EXPECT_EQ(fread(buf, 1, sizeof buf - 1, *f), 8u) << c.name;
            EXPECT_STREQ(buf, "settings");
            fclose(*f);
            ASSERT_NE(legacy, nullptr) << c.name;
            fclose(legacy);
            continue;
        }
        ASSERT_FALSE(f) << c.name;
        EXPECT_EQ(f.error().Message(), c.message) << c.name;
        EXPECT_EQ(legacy, nullptr) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // Writing: a FIFO without a reader is refused at once too.
    EXPECT_EQ(platform::OpenFile("sound.txt", "wb"), nullptr);
    EXPECT_FALSE(watchdog.fired()) << "an open waited on a FIFO";
}

// A kept file is read whole, but one far larger than it may be (damaged, or put
// there) is not taken into memory: reading stops soon after the limit.
TEST(ReadSmallFile, WholeWhenSmallBoundedWhenNot) {
    ScratchInstallDir dir;
    dir.Write("Kept.bin", std::string("a\0b", 3));
    ASSERT_TRUE(platform::MakeDirs("folder/x"));
    dir.Write("huge.bin", "");
    ASSERT_EQ(truncate(dir.File("huge.bin").c_str(), 1 << 30), 0);

    EXPECT_EQ(platform::ReadSmallFile("kept.BIN", 100), std::string("a\0b", 3));
    EXPECT_EQ(platform::ReadSmallFile("missing.bin", 100), std::nullopt);
    EXPECT_EQ(platform::ReadSmallFile("folder", 100), std::nullopt);
    const std::optional<std::string> cut = platform::ReadSmallFile("huge.bin", 100);
    ASSERT_TRUE(cut);
    EXPECT_GT(cut->size(), 100u);
    EXPECT_LE(cut->size(), 100u + (1u << 20));
}
