// orv-unzip as an operator runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/testsupport.h"
#include "tests/unzip/zipfixture.h"

using namespace zipfixture;

namespace {

struct Result {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

Result RunTool(const std::string& args) {
    std::string cmd = std::string(ORV_UNZIP_TOOL) + " " + args + " 2>tool.err";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    FILE* e = fopen("tool.err", "rb");
    while (e && (n = fread(buf, 1, sizeof buf, e)) > 0)
        r.err.append(buf, n);
    if (e)
        fclose(e);
    return r;
}

class ToolTest : public ::testing::Test {
  protected:
    testing_support::ScratchInstallDir dir_;
};

Archive Sample() {
    Archive a;
    a.entries = {
        {.name = "readme.txt",
         .data = "hello\n",
         .dosTime = (12 << 11) | (30 << 5),
         .dosDate = (45 << 9) | (3 << 5) | 2},
        {.name = "Data/", .data = ""},
        {.name = "Data/UI/big.bin", .data = Pattern(3000000, 5), .method = 8},
        {.name = "empty", .data = ""},
    };
    return a;
}

TEST_F(ToolTest, ListsOneLinePerEntry) {
    dir_.Write("a.zip", Build(Sample()));
    Result r = RunTool("-l a.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string big = RawDeflate(Pattern(3000000, 5));
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", Crc32(Pattern(3000000, 5)));
    char crcHello[16];
    snprintf(crcHello, sizeof crcHello, "%08x", Crc32("hello\n"));
    std::string expected =
        std::string("readme.txt\t6\t6\tstored\t") + crcHello + "\t2025-03-02 12:30:00\n";
    expected += "Data/\t0\t0\tstored\t00000000\t1980-01-01 00:00:00\n";
    expected += "Data/UI/big.bin\t3000000\t" + std::to_string(big.size()) + "\tdeflated\t" + crc +
                "\t1980-01-01 00:00:00\n";
    expected += "empty\t0\t0\tstored\t00000000\t1980-01-01 00:00:00\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(ToolTest, TestsAndExtracts) {
    Archive a = Sample();
    dir_.Write("a.zip", Build(a));
    Result t = RunTool("-t a.zip");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "a.zip: 4 entries, no errors\n");

    Result d = RunTool("-d out a.zip");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(dir_.Read("out/readme.txt"), "hello\n");
    EXPECT_EQ(dir_.Read("out/Data/UI/big.bin"), a.entries[2].data);
    EXPECT_TRUE(dir_.Exists("out/empty"));
    EXPECT_EQ(dir_.Read("out/empty"), "");
    // Extracting again replaces the files.
    dir_.Write("out/readme.txt", "old");
    ASSERT_EQ(RunTool("-d out a.zip").status, 0);
    EXPECT_EQ(dir_.Read("out/readme.txt"), "hello\n");
}

TEST_F(ToolTest, RefusesUnsafeNames) {
    for (const char* name : {"../evil", "a/../../evil", "/tmp/orv-unzip-evil", "C:evil", "c:/evil",
                             "a\\..\\evil", ".."}) {
        SCOPED_TRACE(name);
        Archive a;
        a.entries = {{.name = "fine", .data = "1"}, {.name = name, .data = "x"}};
        dir_.Write("bad.zip", Build(a));
        Result r = RunTool("-d out/in bad.zip");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        EXPECT_FALSE(dir_.Exists("out/in/fine"));  // names are checked before writing
        EXPECT_FALSE(dir_.Exists("out/evil"));
        EXPECT_FALSE(dir_.Exists("evil"));
        EXPECT_FALSE(dir_.Exists("/tmp/orv-unzip-evil"));
    }
}

TEST_F(ToolTest, ParallelExtractionMatchesSerialAndLastDuplicateWins) {
    Archive a;
    for (int i = 0; i < 40; ++i) {
        std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        a.entries.push_back({.name = name,
                             .data = Pattern(1000 + 3000 * i, i),
                             .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
    }
    a.entries.push_back({.name = "d3/f3", .data = "the later entry of this name"});
    dir_.Write("p.zip", Build(a));
    ASSERT_EQ(RunTool("-j 1 -d one p.zip").status, 0);
    ASSERT_EQ(RunTool("-j 3 -d three p.zip").status, 0);
    for (int i = 0; i < 40; ++i) {
        std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        std::string want = i == 3 ? "the later entry of this name" : a.entries[i].data;
        EXPECT_TRUE(dir_.Read("one/" + name) == want) << name;
        EXPECT_TRUE(dir_.Read("three/" + name) == want) << name;
    }
    EXPECT_EQ(RunTool("-j 0 -d x p.zip").status, 2);
    EXPECT_EQ(RunTool("-j 2 -t p.zip").status, 2);
}

// "x/f", "x//f" and "./x/f" are one file: only the last of them is written, so that
// parallel workers never share a temporary file.
TEST_F(ToolTest, NamesOfTheSameFileAreExtractedOnce) {
    Archive a;
    a.entries = {{.name = "x/f", .data = Noise(3000000, 1), .method = 8},
                 {.name = "x//f", .data = Pattern(3000000, 2), .method = 8},
                 {.name = "./x/f", .data = Pattern(3000000, 3), .method = 8}};
    dir_.Write("alias.zip", Build(a));
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        Result r = RunTool(std::string("-j ") + jobs + " -d out" + jobs + " alias.zip");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(dir_.Read(std::string("out") + jobs + "/x/f") == a.entries[2].data);
    }
}

// An entry whose name is another entry's temporary name is extracted like any other.
TEST_F(ToolTest, EntryNamedLikeATemporaryFileIsKept) {
    Archive a;
    a.entries = {{.name = ".a.orv-part", .data = "left by a killed run"},
                 {.name = "a", .data = "the file"},
                 {.name = "d/.b.orv-part", .data = "another"},
                 {.name = "d/b", .data = "b"}};
    dir_.Write("t.zip", Build(a));
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        std::string out = std::string("out") + jobs + "/";
        ASSERT_EQ(RunTool(std::string("-j ") + jobs + " -d " + out + " t.zip").status, 0);
        for (const Entry& e : a.entries)
            EXPECT_EQ(dir_.Read(out + e.name), e.data) << e.name;
    }
}

TEST_F(ToolTest, CrcMismatchLeavesNoFileBehind) {
    Archive a;
    a.entries = {{.name = "good", .data = "g"},
                 {.name = "bad.bin",
                  .data = Pattern(100000, 1),
                  .method = 8,
                  .cdCrc = 0xDEADBEEF,
                  .lhCrc = 0xDEADBEEF}};
    dir_.Write("c.zip", Build(a));
    dir_.Write("out/bad.bin", "previous version");
    for (const char* mode : {"-t c.zip", "-d out c.zip"}) {
        Result r = RunTool(mode);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "orv-unzip: c.zip: bad.bin: causeCrcMismatch\n") << mode;
    }
    EXPECT_EQ(dir_.Read("out/bad.bin"), "previous version");
    EXPECT_FALSE(dir_.Exists("out/.bad.bin.orv-part"));
}

TEST_F(ToolTest, ReportsBadInputOnOneLine) {
    struct Case {
        std::string bytes;
        bool listFails;  // -l reads no local header
        const char* expected;
    };
    Archive cut = Sample();
    cut.entries[0].lhSignature = 0;
    Archive next;
    next.entries = {{.name = "a", .data = "1"}, {.name = "b", .data = "2", .cdSignature = 0}};
    const Case cases[] = {
        {Noise(3000, 1), true, "orv-unzip: x.zip: causeBadArchive\n"},
        {"", true, "orv-unzip: x.zip: causeBadArchive\n"},
        {Build(cut), false, "orv-unzip: x.zip: readme.txt: causeBadArchive\n"},
        {Build(next), true, "orv-unzip: x.zip: central directory header 2: causeBadArchive\n"},
    };
    for (const Case& c : cases) {
        dir_.Write("x.zip", c.bytes);
        Result t = RunTool("-t x.zip");
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.err, c.expected);
        Result l = RunTool("-l x.zip");
        EXPECT_EQ(l.status, c.listFails ? 1 : 0);
        EXPECT_EQ(l.err, c.listFails ? c.expected : "");
    }
    Result missing = RunTool("-t nosuch.zip");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "orv-unzip: nosuch.zip: cannot open: No such file or directory\n");
    dir_.Write("plain", "a file where DIR should go");
    dir_.Write("x.zip", Build(Sample()));
    Result notDir = RunTool("-d plain/sub x.zip");
    EXPECT_EQ(notDir.status, 1);
    EXPECT_EQ(notDir.err, "orv-unzip: x.zip: cannot create plain/sub: Not a directory\n");
    Result directory = RunTool("-l .");
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "orv-unzip: .: cannot open: Is a directory\n");
    EXPECT_EQ(RunTool("-x").status, 2);
}

}  // namespace
