// orv-unzip as an operator runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tests/support/testsupport.h"
#include "tests/unzip/unziptest.h"
#include "tests/unzip/zipfixture.h"

using namespace zipfixture;
using unziptest::TreeOf;

namespace {

// The tests build ZIP archives from entry descriptions, write them into a scratch directory, run
// the command-line tool on them through a shell and compare its exit status, standard output,
// standard error and the files it leaves. A run's three results travel together in this struct,
// filled by RunTool. The archive and output names given to the tool are relative, so the tests
// depend on the scratch directory being the working directory while the fixture lives. The
// statuses they expect are 0 for success, 1 for a bad archive or a failed file operation and 2 for
// a command line the tool does not accept.
struct Result {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// The arguments are pasted into a shell command, so the shell splits them at spaces and a test
// passes options and file names as one string. Standard output comes back through the pipe;
// standard error goes to tool.err in the working directory, which the redirection empties at the
// start of each run.
Result RunTool(const std::string& args) {
    std::string cmd = std::string(ORV_UNZIP_TOOL) + " " + args + " 2>tool.err";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // The pipe is drained to its end before pclose, which waits for the process: a tool still
    // writing into a full pipe would otherwise never finish. Only one stream uses a pipe, so the
    // two cannot block each other.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A death by signal is mapped as shells do it, 128 plus the signal number, so a crash with
    // signal 11 gives 139 and cannot be mistaken for the statuses 0, 1 and 2 that the tests
    // expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    FILE* e = fopen("tool.err", "rb");
    // The test of e comes first, so if tool.err cannot be opened the loop ends at once and err
    // stays empty.
    while (e && (n = fread(buf, 1, sizeof buf, e)) > 0)
        r.err.append(buf, n);
    if (e)
        fclose(e);
    return r;
}

// Each test gets its own directory object, so archives and extracted trees of one test do not
// reach the next.
class ToolTest : public ::testing::Test {
  protected:
    testing_support::ScratchInstallDir dir_;
};

Archive Sample() {
    Archive a;
    // One entry of each sort: a stored file with a date, a directory, a deflated file in a
    // subdirectory and an empty file. The DOS time packs hours from bit 11 and minutes from bit 5,
    // giving 12:30:00; the date packs years since 1980 from bit 9, months from bit 5 and the day,
    // so 45, 3 and 2 give 2025-03-02. Entries without a date are listed as 1980-01-01 00:00:00.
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

// The first two columns of each line of -l: the stored name and the installed path.
std::vector<std::string> NameColumns(const std::string& out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        // The inner search finds the first tab and the outer one starts just after it, so the cut
        // falls before the second tab. A line with fewer than two tabs is kept whole, because
        // substr then gets npos as its length.
        size_t second = line.find('\t', line.find('\t') + 1);
        lines.push_back(line.substr(0, second));
        pos = end + 1;
    }
    return lines;
}

TEST_F(ToolTest, ListsOneLinePerEntry) {
    dir_.Write("a.zip", Build(Sample()));
    // The compressed size and the CRC-32 are computed here with the fixture's own functions, so
    // the listing is checked against values the tool did not supply.
    std::string big = RawDeflate(Pattern(3000000, 5));
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", Crc32(Pattern(3000000, 5)));
    char crcHello[16];
    snprintf(crcHello, sizeof crcHello, "%08x", Crc32("hello\n"));
    // The columns after the names: size, compressed size, method, CRC-32 and time. Each string
    // starts with a tab and ends with a newline, so the same four serve both listings: the default
    // one puts two names before them, the raw one only the stored name.
    const std::string rest[] = {
        std::string("\t6\t6\tstored\t") + crcHello + "\t2025-03-02 12:30:00\n",
        "\t0\t0\tstored\t00000000\t1980-01-01 00:00:00\n",
        "\t3000000\t" + std::to_string(big.size()) + "\tdeflated\t" + crc +
            "\t1980-01-01 00:00:00\n",
        "\t0\t0\tstored\t00000000\t1980-01-01 00:00:00\n",
    };
    // Each entry's installed path beside its stored name; --raw lists as stored.
    Result r = RunTool("-l a.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "readme.txt\treadme.txt" + rest[0] + "Data/\tData/" + rest[1] +
                         "Data/UI/big.bin\tData/UI/big.bin" + rest[2] + "empty\tempty" + rest[3]);
    Result raw = RunTool("--raw -l a.zip");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "readme.txt" + rest[0] + "Data/" + rest[1] + "Data/UI/big.bin" + rest[2] +
                           "empty" + rest[3]);
}

// Names from an archive reach an operator's terminal: every control byte is escaped,
// C1 bytes (0x80-0x9F) that are no part of a UTF-8 character included.
TEST_F(ToolTest, ListShowsWhereTheLauncherPutsEachEntryEscaped) {
    Archive a;
    // An underscore or a backslash becomes a slash in the installed path, so "d_" turns into a
    // directory. "Same.txt" and "same.TXT" differ only in case and the later one wins. The "c1"
    // literal is split in two because the hex escape \x9b would otherwise take in the digit 2. The
    // last name holds the byte 0x95, which lies in the C1 range but belongs to a three-byte UTF-8
    // character and so must pass unescaped.
    a.entries = {{.name = "ui_x.bmp", .data = "x"},
                 {.name = "dir\\b.txt", .data = "b"},
                 {.name = "Same.txt", .data = "first"},
                 {.name = "same.TXT", .data = "last"},
                 {.name = "", .data = "nameless"},
                 {.name = "d_", .data = ""},
                 {.name = "esc\x1b]2;owned\x07.txt", .data = "e"},
                 {.name = "c1\x85\x9b"
                          "2J.txt",
                  .data = "c"},
                 {.name = "\xed\x95\x9c.txt", .data = "utf-8"}};
    dir_.Write("a.zip", Build(a));
    Result r = RunTool("-l a.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {
        "ui_x.bmp\tui/x.bmp",
        "dir\\b.txt\tdir/b.txt",
        "Same.txt\t(superseded)",
        "same.TXT\tsame.TXT",
        "\t-",
        "d_\td/",
        "esc\\x1b]2;owned\\x07.txt\tesc\\x1b]2;owned\\x07.txt",
        "c1\\x85\\x9b2J.txt\tc1\\x85\\x9b2J.txt",
        "\xed\x95\x9c.txt\t\xed\x95\x9c.txt",
    };
    EXPECT_EQ(NameColumns(r.out), expected);
    // These two searches cover the whole output, not just the name columns. The byte 0x85 is a
    // fair probe because the UTF-8 name, whose bytes are printed as they are, does not contain it.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x85'), std::string::npos);

    // A name the launcher refuses: listed, then the archive is refused.
    a.entries.push_back({.name = "x_.._\x1b[2J", .data = "e"});
    dir_.Write("b.zip", Build(a));
    Result refused = RunTool("-l b.zip");
    EXPECT_EQ(refused.status, 1);
    // The refused entry still gets its line, after the nine good ones, and the first column keeps
    // the underscores as stored. The error message instead shows the converted name, with slashes,
    // since that is the form in which the ".." component appears.
    EXPECT_EQ(NameColumns(refused.out).back(), "x_.._\\x1b[2J\t(refused)");
    EXPECT_EQ(refused.err, "orv-unzip: b.zip: x/../\\x1b[2J: the name has a \"..\" component\n");
}

TEST_F(ToolTest, TestsAndExtracts) {
    Archive a = Sample();
    dir_.Write("a.zip", Build(a));
    Result t = RunTool("-t a.zip");
    EXPECT_EQ(t.status, 0) << t.err;
    // The directory entry counts as well: two files with data, one directory and one empty file
    // make four.
    EXPECT_EQ(t.out, "a.zip: 4 entries, no errors\n");

    // Nothing has created "out" yet, so the tool has to make the target directory itself.
    Result d = RunTool("-d out a.zip");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(dir_.Read("out/readme.txt"), "hello\n");
    EXPECT_EQ(dir_.Read("out/Data/UI/big.bin"), a.entries[2].data);
    // Existence is checked apart from the content, because an empty file is told from a missing
    // one only this way.
    EXPECT_TRUE(dir_.Exists("out/empty"));
    EXPECT_EQ(dir_.Read("out/empty"), "");
    // Extracting again replaces the files.
    dir_.Write("out/readme.txt", "old");
    ASSERT_EQ(RunTool("-d out a.zip").status, 0);
    EXPECT_EQ(dir_.Read("out/readme.txt"), "hello\n");
}

// The example of two tools that disagreed: -d now installs what the launcher does,
// and --raw what is stored.
TEST_F(ToolTest, ExtractsWithTheLaunchersNamesOrRaw) {
    Archive a;
    a.entries = {{.name = "ui_x.bmp", .data = "x"},
                 {.name = "dir\\b.txt", .data = "b"},
                 {.name = "Same.txt", .data = "first"},
                 {.name = "same.TXT", .data = "last"}};
    dir_.Write("a.zip", Build(a));
    // The archive says "dir" and the disk already has "DIR". The entry must land in the existing
    // directory, as DIR/b.txt, with no second directory beside it and the file already there left
    // alone.
    dir_.Write("inst/DIR/keep", "an existing directory in another case");
    ASSERT_EQ(RunTool("-d inst a.zip").status, 0);
    EXPECT_EQ(TreeOf(dir_.File("inst")), (std::map<std::string, std::string>{
                                             {"DIR/", ""},
                                             {"DIR/b.txt", "b"},
                                             {"DIR/keep", "an existing directory in another case"},
                                             {"same.TXT", "last"},
                                             {"ui/", ""},
                                             {"ui/x.bmp", "x"}}));
    Result raw = RunTool("--raw -d raw a.zip");
    ASSERT_EQ(raw.status, 0) << raw.err;
    // With --raw the backslash and the underscore stay ordinary characters of a file name, so no
    // directories appear. Names that differ only in case still count as one file here: same.TXT is
    // written and Same.txt is not.
    EXPECT_EQ(TreeOf(dir_.File("raw")),
              (std::map<std::string, std::string>{
                  {"dir\\b.txt", "b"}, {"same.TXT", "last"}, {"ui_x.bmp", "x"}}));
}

TEST_F(ToolTest, RefusesUnsafeNamesBeforeWritingAnything) {
    // An empty error string marks a name that must be accepted. The messages show names after
    // conversion, so "a\..\evil" is reported with slashes and ".._evil" as "../evil".
    struct Case {
        // A std::string, since one case has a NUL inside: it is built with an explicit length of
        // 5, where a plain C string would end after "ev".
        std::string name;
        const char* error;  // after "orv-unzip: bad.zip: "
    } cases[] = {
        {"../evil", "../evil: the name has a \"..\" component"},
        {"a/../../evil", "a/../../evil: the name has a \"..\" component"},
        {"a\\..\\evil", "a/../evil: the name has a \"..\" component"},
        {"..", "..: the name has a \"..\" component"},
        {".._evil", "../evil: the name has a \"..\" component"},
        {"/tmp/orv-unzip-evil", "/tmp/orv-unzip-evil: the name is absolute"},
        {"_tmp_orv-unzip-evil", "/tmp/orv-unzip-evil: the name is absolute"},
        {"\\evil", "/evil: the name is absolute"},
        {"C:evil", "C:evil: the name starts with a drive letter"},
        {"c:/evil", "c:/evil: the name starts with a drive letter"},
        {std::string("ev\0il", 5), "ev\\x00il: the name holds a NUL byte"},
        {"d/" + std::string(NAME_MAX + 1, 'n'), "a part of the name is longer than 255 bytes"},
        {".", ".: the name names no file"},
        {"x_", ""},  // a directory entry: allowed
        {"f", "f: the name is a file and also a directory"},
        // The launcher's own names, in any case and as any part of the path.
        {".orv-launcher.lock",
         ".orv-launcher.lock: the name is one the launcher keeps for its own files"},
        {"d/.x.1-1.orv-part",
         "d/.x.1-1.orv-part: \".x.1-1.orv-part\" is a name the launcher keeps for its own files"},
        {".ORV-installed", ".ORV-installed: the name is one the launcher keeps for its own files"},
        {".orv-parts/x.part",
         ".orv-parts/x.part: \".orv-parts\" is a name the launcher keeps for its own files"},
        {"orv-launcher.SIG",
         "orv-launcher.SIG: the name is one the launcher keeps for its own files"},
        {"data\\publisher.pub",
         "data/publisher.pub: \"publisher.pub\" is a name the launcher keeps for its own files"},
        {"orv-game.log/", "orv-game.log: the name is one the launcher keeps for its own files"},
        {"x.orv-part", "x.orv-part: the name is one the launcher keeps for its own files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Archive a;
        // "fine" stands first so that a tool which wrote entries while still checking names would
        // leave it behind. "f/inside" makes "f" a directory, which is what the case named "f"
        // collides with.
        a.entries = {{.name = "fine", .data = "1"},
                     {.name = "f/inside", .data = "2"},
                     {.name = c.name, .data = "x"}};
        dir_.Write("bad.zip", Build(a));
        // The target is two levels deep so that an escaping name would still land within reach of
        // the checks below: "../evil" from out/in would be out/evil.
        for (const char* mode : {"-t bad.zip", "-d out/in bad.zip"}) {
            Result r = RunTool(mode);
            if (!*c.error) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 1) << mode;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            // rfind with position 0 can match only at the very start, so this asks whether the
            // message begins with the tool's and the archive's name.
            EXPECT_EQ(r.err.rfind("orv-unzip: bad.zip: ", 0), 0u) << r.err;
        }
        if (*c.error) {
            EXPECT_FALSE(dir_.Exists("out/in/fine"));  // names are checked before writing
            EXPECT_FALSE(dir_.Exists("out/in/f"));
        }
        EXPECT_FALSE(dir_.Exists("out/evil"));
        EXPECT_FALSE(dir_.Exists("evil"));
        EXPECT_FALSE(dir_.Exists("/tmp/orv-unzip-evil"));
        // The accepted case "x_" does write out/in/fine. Without this removal the next case would
        // find that file and fail its check that nothing was written.
        std::filesystem::remove_all(dir_.File("out"));
    }
}

// Archives whose layout is a lie: a 16-bit entry count that wrapped (70,000 entries
// counted as 4,464) and entries whose data overlap (eight over one stream, and one
// local header hidden in another entry's data). Refused whole: nothing is written.
TEST_F(ToolTest, RefusesArchivesWhoseLayoutIsALie) {
    Archive wrapped;
    // The end record's entry count has 16 bits, and 70000 - 65536 = 4464. A central header takes
    // 46 bytes plus the name; the first 4464 names, w/0 to w/4463, come to 25674 bytes, so those
    // headers end at 4464 * 46 + 25674 = 231018, the byte in the expected message.
    for (int i = 0; i < 70000; ++i)
        wrapped.entries.push_back({.name = "w/" + std::to_string(i), .data = ""});
    Archive bomb;
    bomb.entries.push_back({.name = "big", .data = Pattern(1 << 20, 3), .method = 8});
    // With cdLocalOffset 0 these seven central headers point at the first entry's local record, so
    // one compressed stream would be unpacked eight times.
    for (int i = 0; i < 7; ++i)
        bomb.entries.push_back(
            {.name = "big", .data = Pattern(1 << 20, 3), .method = 8, .cdLocalOffset = 0});
    Archive nested;
    Entry hidden{.name = "hidden", .data = "payload"};
    // The data of "outer" is itself a complete local record, header included, for "hidden".
    nested.entries = {{.name = "outer", .data = LocalRecord(hidden)}, hidden};
    // A local header has 30 fixed bytes and the name "outer" has 5, so offset 35 is the first byte
    // of outer's data, exactly where the embedded header begins.
    nested.entries[1].cdLocalOffset = 30 + 5;  // inside outer's data
    struct Case {
        const char* what;
        Archive archive;
        const char* error;
    } cases[] = {
        {"wrapped count", wrapped,
         "central directory header 4465: the central directory holds more than the 4464 "
         "entries its end record counts (they end at byte 231018 of its 3698890)"},
        {"eight entries over one stream", bomb, "big: its data overlaps that of entry 1 (big)"},
        {"a header inside another entry's data", nested,
         "hidden: its data overlaps that of entry 1 (outer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir_.Write("lie.zip", Build(c.archive));
        for (const char* mode : {"-t lie.zip", "-d out lie.zip"}) {
            Result r = RunTool(mode);
            EXPECT_EQ(r.status, 1) << mode;
            EXPECT_EQ(r.err, std::string("orv-unzip: lie.zip: ") + c.error + "\n") << mode;
        }
        // TreeOf throws when its root does not exist, so this passes only if the extraction made
        // "out" and left it empty.
        EXPECT_EQ(TreeOf(dir_.File("out")), (std::map<std::string, std::string>{}));
    }
}

TEST_F(ToolTest, ParallelExtractionMatchesSerialAndLastDuplicateWins) {
    Archive a;
    // Sizes grow from 1000 to 118000 bytes over four directories, with odd entries deflated and
    // even ones stored, so parallel workers meet both methods and finish at different times.
    for (int i = 0; i < 40; ++i) {
        std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        a.entries.push_back({.name = name,
                             .data = Pattern(1000 + 3000 * i, i),
                             .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
    }
    // The same name as entry 3, since 3 % 4 is 3. Both runs must keep this later content, whatever
    // order the workers take.
    a.entries.push_back({.name = "d3/f3", .data = "the later entry of this name"});
    dir_.Write("p.zip", Build(a));
    ASSERT_EQ(RunTool("-j 1 -d one p.zip").status, 0);
    ASSERT_EQ(RunTool("-j 3 -d three p.zip").status, 0);
    for (int i = 0; i < 40; ++i) {
        std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        std::string want = i == 3 ? "the later entry of this name" : a.entries[i].data;
        // The comparison is done outside the macro so that a failure prints the name and not the
        // file's whole content.
        EXPECT_TRUE(dir_.Read("one/" + name) == want) << name;
        EXPECT_TRUE(dir_.Read("three/" + name) == want) << name;
    }
    EXPECT_EQ(RunTool("-j 0 -d x p.zip").status, 2);
    // A worker count is accepted for extraction but not together with -t.
    EXPECT_EQ(RunTool("-j 2 -t p.zip").status, 2);
}

// "x/f", "x//f", "./x/f" and "X/F" are one file: only the last of them is written, so
// that parallel workers never share a target.
TEST_F(ToolTest, NamesOfTheSameFileAreExtractedOnce) {
    Archive a;
    // Each entry has content of its own, so the bytes on disk tell which of the four was written.
    a.entries = {{.name = "x/f", .data = Noise(3000000, 1), .method = 8},
                 {.name = "x//f", .data = Pattern(3000000, 2), .method = 8},
                 {.name = "./x/f", .data = Pattern(3000000, 3), .method = 8},
                 {.name = "X/F", .data = Pattern(3000000, 4), .method = 8}};
    dir_.Write("alias.zip", Build(a));
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        Result r = RunTool(std::string("-j ") + jobs + " -d out" + jobs + " alias.zip");
        EXPECT_EQ(r.status, 0) << r.err;
        auto tree = TreeOf(dir_.File(std::string("out") + jobs));
        // One directory and one file. The directory's key is a prefix of the file's key and
        // therefore sorts first in the map, which is why begin is the directory and rbegin the
        // file; the spelling of the names is left open.
        ASSERT_EQ(tree.size(), 2u);
        EXPECT_TRUE(tree.begin()->second.empty());  // the one directory
        EXPECT_TRUE(tree.rbegin()->second == a.entries[3].data);
    }
}

TEST_F(ToolTest, CrcMismatchLeavesNoFileBehind) {
    Archive a;
    // The local and the central header carry the same wrong CRC, so they agree with each other and
    // the mismatch shows only once the data has been unpacked.
    a.entries = {{.name = "good", .data = "g"},
                 {.name = "bad.bin",
                  .data = Pattern(100000, 1),
                  .method = 8,
                  .cdCrc = 0xDEADBEEF,
                  .lhCrc = 0xDEADBEEF}};
    dir_.Write("c.zip", Build(a));
    // An older file under the same name must survive the failed run, so the target may be replaced
    // only after the new data has passed its check.
    dir_.Write("out/bad.bin", "previous version");
    char expected[128];
    snprintf(expected, sizeof expected,
             "orv-unzip: c.zip: bad.bin: the data's CRC-32 is 0x%08x, the central directory's "
             "0xdeadbeef\n",
             Crc32(Pattern(100000, 1)));
    for (const char* mode : {"-t c.zip", "-d out c.zip"}) {
        Result r = RunTool(mode);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, expected) << mode;
    }
    EXPECT_EQ(dir_.Read("out/bad.bin"), "previous version");
    // Partly written files carry ".orv-part" in their names; none may be left in the tree after
    // the failure.
    for (const auto& [name, bytes] : TreeOf(dir_.File("out")))
        EXPECT_EQ(name.find(".orv-part"), std::string::npos) << name;
}

TEST_F(ToolTest, ReportsBadInputOnOneLine) {
    struct Case {
        std::string bytes;
        bool listFails;  // -l reads no local header
        std::string expected;
    };
    Archive cut = Sample();
    // Breaks only the first local header. Listing works from the central directory and succeeds,
    // while -t fails at byte 0, where that header starts.
    cut.entries[0].lhSignature = 0;
    Archive next;
    // The two local records take 30 + 1 + 1 = 32 bytes each, and the first central header 46 + 1 =
    // 47, so the broken second one starts at 64 + 47 = 111.
    next.entries = {{.name = "a", .data = "1"}, {.name = "b", .data = "2", .cdSignature = 0}};
    Archive size;
    // The local header claims 120 compressed bytes where the central directory says 1; the two are
    // compared when the entry is read, so -l does not notice.
    size.entries = {{.name = "a", .data = "1"}, {.name = "b", .data = "2", .lhCompressed = 120}};
    const Case cases[] = {
        {Noise(3000, 1), true,
         "orv-unzip: x.zip: no end of central directory record in the last 3000 bytes\n"},
        {"", true, "orv-unzip: x.zip: a file of 0 bytes is too short to be a ZIP archive\n"},
        {Build(cut), false, "orv-unzip: x.zip: readme.txt: no local header signature at byte 0\n"},
        {Build(next), true,
         "orv-unzip: x.zip: central directory header 2: no central directory header signature "
         "at byte 111\n"},
        {Build(size), false,
         "orv-unzip: x.zip: b: local header's compressed size 120 differs from the central "
         "directory's 1\n"},
    };
    for (const Case& c : cases) {
        dir_.Write("x.zip", c.bytes);
        Result t = RunTool("-t x.zip");
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.err, c.expected);
        Result l = RunTool("-l x.zip");
        EXPECT_EQ(l.status, c.listFails ? 1 : 0);
        // A listing that succeeds must also be silent on standard error, even though the same
        // archive fails -t.
        EXPECT_EQ(l.err, c.listFails ? c.expected : "");
    }
    Result missing = RunTool("-t nosuch.zip");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "orv-unzip: nosuch.zip: opening the archive: No such file or directory\n");
    dir_.Write("plain", "a file where DIR should go");
    dir_.Write("x.zip", Build(Sample()));
    // "plain" is a regular file, so creating a directory through it fails. The archive is a good
    // one, which leaves the target as the only cause, and the message names the component that
    // failed, not the full path.
    Result notDir = RunTool("-d plain/sub x.zip");
    EXPECT_EQ(notDir.status, 1);
    EXPECT_EQ(notDir.err, "orv-unzip: x.zip: creating directory plain: Not a directory\n");
    Result directory = RunTool("-l .");
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "orv-unzip: .: opening the archive: Is a directory\n");
    // An unknown option is a command-line error, hence 2 and not 1.
    EXPECT_EQ(RunTool("-x").status, 2);
}

// Asked for, the usage and the version go to standard output with status 0.
TEST_F(ToolTest, AnswersHelpAndVersion) {
    for (const char* help : {"--help", "-h"}) {
        Result r = RunTool(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out.rfind("usage: orv-unzip", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    Result v = RunTool("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("orv-unzip ", 0), 0u) << v.out;
    EXPECT_EQ(v.err, "");
    // Help combined with other arguments counts as misuse: the usage text moves to standard error
    // and standard output stays empty. The archive named here was never written, so status 2 also
    // shows that the command line is judged before a file is opened.
    Result bad = RunTool("--help -t x.zip");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("usage: orv-unzip", 0), 0u) << bad.err;
}

}  // namespace
