// One unpacking engine: the same archives, ordinary and hostile, unpacked by
// `orv-unzip -d` and by `orv-patch` (the launcher's update run, against nginx on
// 127.0.0.1) give the same tree, byte for byte and case for case, and the same
// refusals with the same reasons.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/support/testsupport.h"
#include "tests/unzip/unziptest.h"
#include "tests/unzip/zipfixture.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"

using namespace zipfixture;
using unziptest::TreeOf;
using update_test::MakeInstallation;

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

struct Result {
    // The exit code, or 128 plus the signal number when a signal ended the process: signal 11
    // gives 139, which can't be mistaken for the plain refusal code 1.
    int status;
    std::string out;
    std::string err;
};

// Standard output comes back through the pipe and standard error through errFile, so the two never
// mix. The shell opens errFile inside single quotes: its folder must already exist and its path
// must not contain a single quote.
Result RunCommand(const std::string& cmd, const std::string& errFile) {
    Result r;
    FILE* p = popen((cmd + " 2>'" + errFile + "'").c_str(), "r");
    char buf[4096];
    size_t n;
    // Output is drained to its end before pclose, since closing the pipe early could end a tool
    // that is still writing with SIGPIPE.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Read only after pclose has waited for the command, so the text is complete.
    std::ifstream in(errFile, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

// Replaces a file already there, which lets each case reuse the served names. The temporary stream
// closes at the end of its statement, so the bytes are on disk before a tool is started.
void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The installation's tree without the launcher's own files.
Tree Installed(const std::string& dir) {
    static const std::set<std::string> kOwn = {
        "Config.bin", "Settings.txt", "Music.txt", "sound.txt", "orv-launcher.log",
        "orv-launcher.log.1", ".orv-launcher.lock",
        // The record of what was installed, and the manifest kept for the next
        // start's conditional request.
        ".orv-installed", ".orv-installed.journal", ".orv-kept-update1.htm"};
    Tree tree = TreeOf(dir);
    // Names that are absent are simply passed over. Whatever else orv-patch leaves behind, such as
    // a downloaded pack.zip, stays in the tree and makes the comparison fail.
    for (const std::string& name : kOwn)
        tree.erase(name);
    return tree;
}

// The reason line: what follows "orv-unzip: ARCHIVE: ", or the line under the box's
// "Can't extract file: ..." in orv-patch's standard error. "" when there is none.
std::string UnzipReason(const std::string& err, const std::string& archive) {
    const std::string prefix = "orv-unzip: " + archive + ": ";
    // rfind with position 0 matches at the very start only, so a message printed ahead of the
    // reason yields "".
    if (err.rfind(prefix, 0) != 0)
        return "";
    return err.substr(prefix.size(), err.find('\n') - prefix.size());
}

std::string PatchReason(const std::string& err) {
    const size_t box = err.find("ORV Launcher: Can't extract file: ");
    if (box == std::string::npos)
        return "";
    const size_t start = err.find('\n', box) + 1;
    return err.substr(start, err.find('\n', start) - start);
}

// The archive is kept as a description and turned into bytes by Build only when its case runs.
struct Case {
    const char* what;
    Archive archive;
    // Matched as a prefix, so a text may stop just before a number that depends on the data, such
    // as a computed CRC-32.
    const char* refusal;  // the start of the reason both give; nullptr: both unpack it
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    Archive ordinary;
    // An underscore in an entry name acts as a path separator, as the refusals below show:
    // ".._escape.txt" is reported as "../escape.txt". So "data_ui_" stands for a directory, and
    // the icon lands two levels further down than its name suggests.
    ordinary.entries = {{.name = "readme.txt", .data = "ORV patch\r\n"},
                        {.name = "data_ui_", .data = ""},
                        {.name = "data_ui_deep_icon.bmp", .data = Pattern(300000, 1), .method = 8},
                        {.name = "data/map/m1.map", .data = Noise(70000, 2), .method = 8},
                        {.name = "empty.bin", .data = ""},
                        {.name = "", .data = "a nameless entry is skipped"},
                        {.name = "sound\\c.wav", .data = Pattern(9000, 3)}};
    cases.push_back({"ordinary", ordinary, nullptr});
    Archive example;
    example.entries = {{.name = "ui_x.bmp", .data = "x"},
                       {.name = "dir\\b.txt", .data = "b"},
                       {.name = "Same.txt", .data = "first"},
                       {.name = "same.TXT", .data = "last"}};
    cases.push_back({"names of two tools that disagreed", example, nullptr});
    // Separators, "." components and letter case all vary here. The test asks that both tools end
    // with the same tree; it doesn't pin which entry's bytes survive.
    Archive aliases;
    aliases.entries = {{.name = "x/f", .data = "1"},
                       {.name = "x//f", .data = "2"},
                       {.name = "./x/f", .data = "3"},
                       {.name = "X/F", .data = "4"},
                       {.name = "X_g", .data = "5"}};
    cases.push_back({"one file by many names", aliases, nullptr});
    Archive bytes;
    bytes.entries = {{.name = "\xb1\xe6\xb5\xe5.txt", .data = "CP949"},
                     {.name = "\xed\x95\x9c/\xea\xb8\x80.txt", .data = "UTF-8"},
                     {.name = "with space.txt", .data = "space"},
                     {.name = "ctl\x1b[0m.txt", .data = "escape"}};
    cases.push_back({"names in any bytes", bytes, nullptr});
    // The entry has the name under which the archive itself is served, so a download kept under
    // that name in the installation would clash with it.
    Archive self;
    self.entries = {{.name = "pack.zip", .data = "an entry of the archive's own name"},
                    {.name = "f", .data = Pattern(50000, 4), .method = 8}};
    cases.push_back({"an entry of the archive's own name", self, nullptr});

    // The good entry comes first, so a tool that wrote it before refusing, while the other did
    // not, would show up as a difference between the trees.
    auto one = [](std::string name) {
        Archive a;
        a.entries = {{.name = "fine.txt", .data = "fine"}, {.name = std::move(name), .data = "x"}};
        return a;
    };
    cases.push_back(
        {"a \"..\" name", one(".._escape.txt"), "../escape.txt: the name has a \"..\" component"});
    cases.push_back({"a \"..\" name with backslashes", one("a\\..\\..\\escape.txt"),
                     "a/../../escape.txt: the name has a \"..\" component"});
    cases.push_back(
        {"an absolute name", one("_tmp_orv-parity"), "/tmp/orv-parity: the name is absolute"});
    cases.push_back({"a drive letter", one("C:evil"), "C:evil: the name starts with a drive"});
    // The explicit length keeps the NUL and the "b" after it; built from the bare literal, the
    // name would end at "a".
    cases.push_back(
        {"a NUL in a name", one(std::string("a\0b", 3)), "a\\x00b: the name holds a NUL byte"});
    cases.push_back(
        {"a temporary file's name", one("d_.b.1-1.ORV-PART"),
         "d/.b.1-1.ORV-PART: \".b.1-1.ORV-PART\" is a name the launcher keeps for its own files"});
    cases.push_back({"the lock file", one(".orv-launcher.lock"),
                     ".orv-launcher.lock: the name is one the launcher keeps for its own files"});
    cases.push_back({"a file among the kept parts", one(".orv-parts_x.part"),
                     ".orv-parts/x.part: \".orv-parts\" is a name the launcher keeps for its own "
                     "files"});
    cases.push_back({"the publisher's keys", one("Publisher.pub"),
                     "Publisher.pub: the name is one the launcher keeps for its own files"});
    // "A_b" reads as A/b, so it needs a directory that differs from the file "a" only in case.
    Archive both;
    both.entries = {{.name = "a", .data = "file"}, {.name = "A_b", .data = "below a"}};
    cases.push_back(
        {"a file and a directory of one name", both, "a: the name is a file and also a directory"});
    Archive bomb;
    bomb.entries.push_back({.name = "big", .data = Pattern(1 << 20, 5), .method = 8});
    // Local offset 0 points each of these seven at the first entry's header, so one compressed
    // megabyte would unpack to eight.
    for (int i = 0; i < 7; ++i)
        bomb.entries.push_back(
            {.name = "big", .data = Pattern(1 << 20, 5), .method = 8, .cdLocalOffset = 0});
    cases.push_back(
        {"eight entries over one stream", bomb, "big: its data overlaps that of entry 1 (big)"});
    // The end record's count has 16 bits: 70000 - 65536 = 4464. Header 4465 is therefore the first
    // one beyond the count.
    Archive wrapped;
    for (int i = 0; i < 70000; ++i)
        wrapped.entries.push_back({.name = "w_" + std::to_string(i), .data = ""});
    cases.push_back({"70,000 entries counted as 4,464", wrapped,
                     "central directory header 4465: the central directory holds more than the "
                     "4464 entries its end record counts"});
    // Only the local size is falsified; the central directory keeps the real one, which is why the
    // two disagree.
    Archive header;
    header.entries = {{.name = "ok", .data = "ok"},
                      {.name = "h.bin", .data = Pattern(3000, 6), .method = 8, .lhCompressed = 9}};
    cases.push_back({"a local header that disagrees", header,
                     "h.bin: local header's compressed size 9 differs from the central "
                     "directory's "});
    // Both headers carry the same wrong CRC, so they agree with each other and the mismatch
    // appears only once the data has been read.
    Archive crc;
    crc.entries = {{.name = "dir_", .data = ""},
                   {.name = "dir_crc.bin", .data = Pattern(5000, 7), .cdCrc = 1, .lhCrc = 1}};
    cases.push_back({"a CRC-32 that fails", crc, "dir/crc.bin: the data's CRC-32 is 0x"});
    return cases;
}

class ParityTest : public ::testing::Test {
  protected:
    testing_support::ScratchInstallDir scratch_;
};

// One nginx serves all cases from srv, whose two files are rewritten for each case, while each
// case gets its own numbered run folder. orv-unzip reads the very file that nginx serves, so both
// tools work from the same bytes.
TEST_F(ParityTest, OrvUnzipInstallsWhatTheLauncherInstalls) {
    const std::string srv = scratch_.File("srv");
    fs::create_directories(srv);
    update_test::ServerProcess nginx("nginx", srv);
    int n = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string run = scratch_.File("run" + std::to_string(n++));
        const std::string archive = srv + "/pack.zip";
        WriteFile(archive, Build(c.archive));
        WriteFile(srv + "/update1.htm", "10050\n10095 pack.zip\n");

        // The error files lie beside the run folder, outside both trees being compared.
        Result unzip =
            RunCommand(std::string(ORV_UNZIP_TOOL) + " -d '" + run + "/unzip' '" + archive + "'",
                       run + ".unzip.err");
        MakeInstallation(run + "/inst", nginx.Url("/"));
        Result patch = RunCommand(std::string(ORV_PATCH_TOOL) + " --dir '" + run + "/inst'",
                                  run + ".patch.err");

        const Tree unpacked = TreeOf(run + "/unzip");
        // Checked for refused archives too: whatever a refusal leaves behind must be the same in
        // both.
        EXPECT_EQ(Installed(run + "/inst"), unpacked);
        if (!c.refusal) {
            EXPECT_EQ(unzip.status, 0) << unzip.err;
            EXPECT_EQ(patch.status, 0) << patch.err;
            // Two empty trees would also be equal, so this makes sure something was unpacked.
            EXPECT_FALSE(unpacked.empty());
            continue;
        }
        EXPECT_EQ(unzip.status, 1) << unzip.err;
        EXPECT_NE(patch.status, 0) << patch.err;
        const std::string reason = UnzipReason(unzip.err, archive);
        // An empty reason fails here, so the comparison below can't pass merely because both tools
        // said nothing.
        EXPECT_EQ(reason.rfind(c.refusal, 0), 0u) << unzip.err;
        EXPECT_EQ(PatchReason(patch.err), reason) << patch.err;
    }
}

}  // namespace
