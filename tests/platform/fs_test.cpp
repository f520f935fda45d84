#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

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
