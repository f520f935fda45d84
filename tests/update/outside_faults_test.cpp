// What an outside test of hostile archives, hostile servers and odd installations
// found, one row per fault, each run through orv-patch as a player's launcher would
// run it: every row must end in the sound behaviour (a refusal that says why and
// changes nothing, or the right tree), never in a failure reported as success.
//
// ORV_PATCH_UNDER_TEST in the environment replaces the orv-patch that is run (to
// show the rows failing against an older build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/unzip/zipfixture.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"

namespace {

namespace fs = std::filesystem;
using update_test::InstalledTree;
using update_test::RunTool;
using update_test::ServerProcess;
using TempDir = update_test::ScratchDir;
using update_test::RecordedVersion;
using zipfixture::Archive;
using Tree = std::map<std::string, std::string>;

// A variable that is set but empty counts as unset, so the macro ORV_PATCH_TOOL, which the build
// must define, is used then. Preparation runs and checked runs both ask here, so one row never
// mixes two builds.
std::string OrvPatch() {
    const char* other = std::getenv("ORV_PATCH_UNDER_TEST");
    return other && *other ? other : ORV_PATCH_TOOL;
}

// The argument stays a plain char, so a byte such as 0x9b compares equal to the same byte in the
// string whether char is signed or not.
bool HasByte(const std::string& s, char c) {
    return s.find(c) != std::string::npos;
}

// The rows fill this with designated initializers, which must follow the order of declaration:
// moving a field here breaks every row that names it together with one it passed. A field that a
// row leaves out keeps its default, so an empty prepare or rules list simply means that the step
// is skipped.
struct Row {
    // A bare pointer is enough because the rows set it to string literals, which outlive the loops
    // that build the rows.
    const char* fault;
    // The server's files; the manifest is "update1.htm".
    std::map<std::string, std::string> served;
    // Rules for the fault server (servers.py --rule); none: nginx serves the files.
    std::vector<std::string> rules;
    // Files of the installation before the run, beside Config.bin and Settings.txt.
    std::map<std::string, std::string> installed;
    // Signed with a fresh key that the installation trusts.
    bool sign = false;
    // Runs before orv-patch, with the installation's path (a FIFO, say).
    std::function<void(const std::string&)> prepare;
    // What must hold afterwards.
    std::function<void(const update_test::ToolResult&, const std::string& inst,
                       const std::vector<std::string>& requests)>
        check;
    // orv-patch's options beside --dir (--repair, say).
    std::vector<std::string> args;
    // Handed to RunTool as the time limit of the checked run. The FIFO rows read a status of -1 as
    // the limit having been reached; rows with slow bodies or large archives raise the limit.
    int limitSeconds = 60;
};

// The opening 10050 lies below the 10094 that the table's installations start from, so a line for
// 10095 is the next thing to install. In a plain file's name the underscore marks a folder:
// lnk_x.txt is served under that name and belongs at lnk/x.txt.
std::string Manifest(const std::string& lines) {
    return "10050\n" + lines;
}

// Builds an archive with the fixture's defaults. What a row wants to be wrong is set on the single
// entry, as with cdCrc or cdLocalOffset, and not on the archive.
std::string Zip(std::vector<zipfixture::Entry> entries) {
    Archive a;
    a.entries = std::move(entries);
    return zipfixture::Build(a);
}

// 70,000 one-byte entries: the end record's 16-bit count says 4,464.
std::string WrappedCount() {
    // 70,000 less 65,536 is 4,464. A reader that trusts the 16-bit count would unpack the first
    // 4,464 files, find no error and report success with 65,536 files left out. The names differ,
    // so no entry overwrites another and hides that loss.
    Archive a;
    for (int i = 0; i < 70000; ++i)
        a.entries.push_back({.name = "many/" + std::to_string(i), .data = "x"});
    return zipfixture::Build(a);
}

// Eight entries whose central headers all point at the first one's data: eight
// times the data from one stream.
std::string Overlapping() {
    // Method 8 is deflate, and a cdLocalOffset of 0 sends each central header to the start of the
    // archive, where the first entry's local header stands. Followed blindly, the one stream of
    // 200,000 bytes would be unpacked eight times, to 1,600,000 bytes.
    Archive a;
    const std::string data = zipfixture::Pattern(200000, 7);
    for (int i = 0; i < 8; ++i)
        a.entries.push_back(
            {.name = "bomb" + std::to_string(i), .data = data, .method = 8, .cdLocalOffset = 0});
    return zipfixture::Build(a);
}

// A folder outside the installation, beside it, that a folder of the installation
// is made a link to; the rows look at it afterwards.
std::string OutsideOf(const std::string& inst) {
    // The path is derived from the installation's path alone, so a row's prepare, its check and
    // the clean-up in the test agree on it without sharing state. It lies beside the scratch
    // folder and not in it, so the test has to remove it itself.
    return inst + ".outside";
}

// Makes `folder` of the installation a link to the folder outside, which holds
// `files` (what the installation's folder held, if anything, moves there first).
void LinkOut(const std::string& inst, const std::string& folder,
             const std::map<std::string, std::string>& files) {
    // The order matters: the old folder is moved away first, which frees its name for the link,
    // and the link is made last, when its target already exists.
    const std::string outside = OutsideOf(inst);
    // Taken by the rows that have installed ui/a.txt before; the lnk rows start without such a
    // folder and go straight on to creating the outside one.
    if (fs::exists(inst + "/" + folder))
        fs::rename(inst + "/" + folder, outside);
    fs::create_directories(outside);
    // Truncating replaces a file that was moved out with the folder: ui/a.txt held "published" and
    // now holds "theirs", so a write through the link would show as a change back.
    for (const auto& [name, bytes] : files)
        std::ofstream(outside + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    fs::create_symlink(outside, inst + "/" + folder);
}

// The outside folder's files, and that nothing was written through the link.
void ExpectOutsideUntouched(const std::string& inst, const Tree& expected,
                            const update_test::ToolResult& r, const std::string& folder) {
    // The whole tree is compared, so a file added through the link fails the row as surely as one
    // overwritten. The message is looked for in both streams joined, because it may be told on
    // either one, and it must name both the folder and where the link leads.
    EXPECT_EQ(InstalledTree(OutsideOf(inst)), expected);
    EXPECT_NE((r.out + r.err).find(folder + " is a symbolic link to " + OutsideOf(inst)),
              std::string::npos)
        << r.out << r.err;
}

// Brings the installation to the served version before a row disturbs it, so the server must be
// running already. A failed ASSERT leaves this function but not its caller: the row carries on
// with the failure recorded.
void UpdateOnce(const std::string& inst) {
    const auto first = RunTool({OrvPatch(), "--dir", inst});
    ASSERT_EQ(first.status, 0) << first.err;
}

// Whether any regular file below `dir`, the launcher's own among them, holds `bytes`.
bool AnyFileHolds(const std::string& dir, const std::string& bytes) {
    // The rows use this where InstalledTree is not enough, since that leaves the launcher's own
    // files out: a planted record or lock would not appear there.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // is_regular_file follows links, so the second test is needed to skip a link to a file.
        // Linked folders are not entered by the iterator's default.
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        // The whole content must equal the bytes sought; a longer file that merely contains them,
        // such as a log quoting a name, does not count.
        std::ifstream in(e.path());
        if (std::string(std::istreambuf_iterator<char>(in), {}) == bytes)
            return true;
    }
    return false;
}

// This is a plain substring search, so a caller that means one path must close it on both sides,
// as in "GET /name " with the space that ends the path in a request line.
bool Mentions(const std::vector<std::string>& requests, const std::string& text) {
    for (const std::string& r : requests) {
        if (r.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Manifest lines padded with comments so that byte 8193 falls inside "10200 b.txt".
std::string ManifestOver8192() {
    // The start is 6 + 12 = 18 bytes, and padding by two bytes at a time lands exactly on 8186.
    // The digits and the space of the last line fill bytes 8187 to 8192, so a reader that keeps
    // 8192 bytes is left with "10200 " and no name: a version with nothing to install for it.
    std::string text = Manifest("10095 a.txt\n");
    while (text.size() < 8186)
        text += "#\n";
    return text + "10200 b.txt\n";
}

// The rows are returned by value and run later, so their lambdas own what they use: the loops
// below capture copies of the strings and functions, never references to the loop variable.
std::vector<Row> Rows() {
    std::vector<Row> rows;

    // The file lnk_x.txt belongs at lnk/x.txt, and lnk is a link by the time orv-patch runs. The
    // version must stay at 10094, since recording 10095 would claim a file that was never put in
    // place.
    rows.push_back(
        {.fault = "an update never writes a file through a folder linked out",
         .served = {{"update1.htm", Manifest("10095 lnk_x.txt\n")}, {"lnk_x.txt", "new"}},
         .prepare =
             [](const std::string& inst) {
                 // The outside folder already has an x.txt with other bytes, so an overwrite
                 // through the link cannot go unnoticed.
                 LinkOut(inst, "lnk", {{"x.txt", "theirs"}});
             },
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 EXPECT_EQ(r.status, 1);
                 ExpectOutsideUntouched(inst, {{"x.txt", "theirs"}}, r, "lnk");
                 EXPECT_EQ(RecordedVersion(inst), 10094);
             }});

    // The two entries try the two ways of writing through the link: x.txt exists outside and would
    // be replaced, y.txt does not and would be created.
    rows.push_back({.fault = "an archive never unpacks through a folder linked out",
                    .served = {{"update1.htm", Manifest("10095 pack.zip\n")},
                               {"pack.zip", Zip({{.name = "lnk/x.txt", .data = "new"},
                                                 {.name = "lnk/y.txt", .data = "new"}})}},
                    .prepare =
                        [](const std::string& inst) {
                            LinkOut(inst, "lnk", {{"x.txt", "theirs"}});
                        },
                    .check =
                        [](const auto& r, const std::string& inst, const auto&) {
                            // A skipped entry with status 0 would not do: the archive as a whole
                            // has to be reported as failed.
                            EXPECT_EQ(r.status, 1);
                            EXPECT_NE(r.err.find("Can't extract file: pack.zip"), std::string::npos)
                                << r.err;
                            ExpectOutsideUntouched(inst, {{"x.txt", "theirs"}}, r, "lnk");
                            EXPECT_EQ(RecordedVersion(inst), 10094);
                        }});

    // Installed and recorded, then the folder becomes a link to a copy elsewhere
    // whose file differs: the repair must not write there.
    rows.push_back(
        {.fault = "--repair never writes through a folder linked out",
         .served = {{"update1.htm", Manifest("10095 ui_a.txt\n")}, {"ui_a.txt", "published"}},
         .sign = true,
         .prepare =
             [](const std::string& inst) {
                 // The order is needed: this run installs ui/a.txt as a real file and records it
                 // together with 10095. Only then is there something on record for the repair to
                 // compare with the differing copy behind the link.
                 UpdateOnce(inst);
                 LinkOut(inst, "ui", {{"a.txt", "theirs"}});
             },
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 // The repair must own up to the file it could not mend with status 1, and must
                 // not list it as repaired. The version is 10095 here, not 10094, because the
                 // preparing run recorded it.
                 EXPECT_EQ(r.status, 1);
                 EXPECT_EQ(r.out.find("ui/a.txt: repaired"), std::string::npos) << r.out;
                 ExpectOutsideUntouched(inst, {{"a.txt", "theirs"}}, r, "ui");
                 EXPECT_EQ(RecordedVersion(inst), 10095);
             },
         .args = {"--repair"}});

    rows.push_back(
        {.fault = "the start's check never writes through a folder linked out",
         .served = {{"update1.htm", Manifest("10095 ui_a.txt\n")}, {"ui_a.txt", "published"}},
         .sign = true,
         .prepare =
             [](const std::string& inst) {
                 // The preparation is that of the repair row, but the checked run gets no option,
                 // so the differing file is met by the check made at an ordinary start.
                 UpdateOnce(inst);
                 LinkOut(inst, "ui", {{"a.txt", "theirs"}});
             },
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 // The check never stops the start; the installation is up to date.
                 EXPECT_EQ(r.status, 0) << r.err;
                 // Status 0 alone would also fit a check that never looked at the folder. Asking
                 // for the message about the link as well shows that the check met it and declined
                 // to write.
                 ExpectOutsideUntouched(inst, {{"a.txt", "theirs"}}, r, "ui");
                 EXPECT_EQ(RecordedVersion(inst), 10095);
             }});

    // Squeezed into a signed 16-bit number, 40000 becomes 40000 - 65536 = -25536, which would look
    // older than the installed 10094 and be passed over. The sound line for 10095 stands before
    // it, so installing that one and reporting success is the outcome the row rules out.
    rows.push_back({.fault = "a version above 32767 is an invalid patch list, not a cut one",
                    .served = {{"update1.htm", Manifest("10095 a.txt\n40000 b.txt\n")},
                               {"a.txt", "a"},
                               {"b.txt", "b"}},
                    .check = [](const auto& r, const std::string& inst, const auto& requests) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("Invalid patch list.(update1.htm)"), std::string::npos)
                            << r.err;
                        // The comparison is with the full list of requests: a.txt was not even
                        // asked for, so the list was judged as a whole before the first download.
                        EXPECT_EQ(requests, std::vector<std::string>{"GET /update1.htm HTTP/1.1"});
                        EXPECT_EQ(RecordedVersion(inst), 10094);
                    }});

    // The page starts with a line break and two spaces, so a test that looks for the tag at the
    // very first byte would miss it.
    rows.push_back(
        {.fault = "an HTML page (a captive portal) is no manifest",
         .served =
             {{"update1.htm",
               "\r\n  <!DOCTYPE html><html><body>Sign in to the hotel network</body></html>"}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
             // The general message comes with its reason, so that a player behind such a portal
             // learns that a page was received and not that the server is down.
             EXPECT_NE(r.err.find("the server answered with a web page"), std::string::npos)
                 << r.err;
             EXPECT_EQ(r.out.find("status Version"), std::string::npos) << r.out;
             EXPECT_EQ(RecordedVersion(inst), 10094);
         }});

    // The archive has to be refused before or without keeping a single entry: the empty tree rules
    // out the 4,464 files that the wrapped count would admit.
    rows.push_back(
        {.fault = "an archive of 70,000 entries whose count has wrapped is refused whole",
         .served = {{"update1.htm", Manifest("10095 many.zip\n")}, {"many.zip", WrappedCount()}},
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 EXPECT_EQ(r.status, 1);
                 EXPECT_NE(r.err.find("Can't extract file: many.zip"), std::string::npos) << r.err;
                 EXPECT_EQ(RecordedVersion(inst), 10094);
                 EXPECT_EQ(InstalledTree(inst), Tree{});
             },
         .limitSeconds = 120});

    rows.push_back(
        {.fault = "entries whose data overlap are refused",
         .served = {{"update1.htm", Manifest("10095 bomb.zip\n")}, {"bomb.zip", Overlapping()}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Can't extract file: bomb.zip"), std::string::npos) << r.err;
             EXPECT_EQ(RecordedVersion(inst), 10094);
             // The first entry's header and data belong together and would unpack by themselves,
             // yet bomb0 must not stay either.
             EXPECT_EQ(InstalledTree(inst), Tree{});
         }});

    // An archive does not stay after unpacking, as the other archive rows show. Here the entry has
    // taken the archive's place at pack.zip, so removing the archive by its path afterwards would
    // delete a file that was just installed.
    rows.push_back(
        {.fault = "an entry that bears its archive's own path is kept",
         .served = {{"update1.htm", Manifest("10095 pack.zip\n")},
                    {"pack.zip", Zip({{.name = "pack.zip", .data = "the entry"},
                                      {.name = "f.txt", .data = "f"}})}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(InstalledTree(inst), (Tree{{"pack.zip", "the entry"}, {"f.txt", "f"}}));
             EXPECT_EQ(RecordedVersion(inst), 10095);
         }});

    // One byte each 400 ms is 2.5 bytes a second, so the 400 bytes would take 160 seconds. Data
    // keep arriving, which means that a timeout on silence alone would never end the transfer.
    rows.push_back(
        {.fault = "a server that trickles a few bytes a second is cut off",
         .served = {{"update1.htm", Manifest("10095 slow.txt\n")},
                    {"slow.txt", std::string(400, 's')}},
         .rules = {"slow=chunk=1&delay_ms=400"},
         .installed = {{"slow.txt", "old"}},
         .check =
             [](const auto& r, const std::string& inst, const auto&) {
                 EXPECT_EQ(r.status, 1);
                 EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos)
                     << r.err;
                 // The bound must stay below the 160 seconds that the full body takes, or a run
                 // that sat through all of it would pass. The limit of 150 seconds is below that
                 // too.
                 EXPECT_LT(r.seconds, 120)
                     << "cut off by the low-speed rule, not by the body's end";
                 // The old bytes must still be there: the target may not be emptied or replaced
                 // before its new content is complete.
                 EXPECT_EQ(InstalledTree(inst), (Tree{{"slow.txt", "old"}}));
                 EXPECT_EQ(RecordedVersion(inst), 10094);
             },
         .limitSeconds = 150});

    // The rule gives the reply for g.txt the encoding gzip. Installing such a body as it came
    // would put bytes in place that need not be the published file, so the old file stays.
    rows.push_back(
        {.fault = "a body in an encoding nobody asked for is never installed",
         .served = {{"update1.htm", Manifest("10095 g.txt\n")}, {"g.txt", std::string(3000, 'g')}},
         .rules = {"g.txt=encoding=gzip"},
         .installed = {{"g.txt", "old"}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
             // The reason has to name the encoding, since the general line about the connection
             // would point the reader to the wrong place.
             EXPECT_NE(r.err.find("gzip"), std::string::npos) << r.err;
             EXPECT_EQ(InstalledTree(inst), (Tree{{"g.txt", "old"}}));
             EXPECT_EQ(RecordedVersion(inst), 10094);
         }});

    // The name starts with ../ so that it is refused, and a refusal prints the name, which carries
    // ESC, BEL and the one-byte CSI 0x9b. The literal is split before 2J because a hex escape
    // takes as many hex digits as follow, and the 2 would be drawn into it.
    rows.push_back({.fault = "names from the server reach the terminal escaped",
                    .served = {{"update1.htm", Manifest("10095 esc.zip\n")},
                               {"esc.zip", Zip({{.name = "ok.txt", .data = "ok"},
                                                {.name = "../\x1b]0;owned\x07\x9b"
                                                         "2J",
                                                 .data = "x"}})}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("Can't extract file: esc.zip"), std::string::npos)
                            << r.err;
                        // Both streams are searched for the raw bytes, and the wording of the
                        // escaped form is left open. 0x9b is included because some terminals obey
                        // it without an ESC before it.
                        for (char c : {'\x1b', '\x07', '\x9b'}) {
                            EXPECT_FALSE(HasByte(r.err, c)) << r.err;
                            EXPECT_FALSE(HasByte(r.out, c)) << r.out;
                        }
                        // ok.txt precedes the refused entry and is sound by itself, so an empty
                        // tree shows that nothing of the archive was kept.
                        EXPECT_EQ(InstalledTree(inst), Tree{});
                    }});

    // Both headers carry the same wrong checksum, 1, so comparing them finds nothing; the mismatch
    // appears when the checksum of the unpacked data is computed. The name newdir_bad.zip puts the
    // download in a folder newdir that the installation lacks.
    rows.push_back({.fault = "a failed archive and the folder its download made do not stay",
                    .served = {{"update1.htm", Manifest("10095 newdir_bad.zip\n")},
                               {"newdir_bad.zip",
                                Zip({{.name = "a.txt", .data = "a", .cdCrc = 1, .lhCrc = 1}})}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("Can't extract file"), std::string::npos) << r.err;
                        // InstalledTree lists folders too, as names that end in a slash, so an
                        // empty tree also means that newdir is gone again.
                        EXPECT_EQ(InstalledTree(inst), Tree{});
                        EXPECT_EQ(RecordedVersion(inst), 10094);
                    }});

    // The archive is downloaded into a folder sub, but its entry belongs at the top. The tree must
    // hold neither the archive nor a "sub/" left over from fetching it.
    rows.push_back({.fault = "an unpacked archive leaves no empty folder behind",
                    .served = {{"update1.htm", Manifest("10095 sub_good.zip\n")},
                               {"sub_good.zip", Zip({{.name = "top.txt", .data = "top"}})}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 0) << r.err;
                        EXPECT_EQ(InstalledTree(inst), (Tree{{"top.txt", "top"}}));
                    }});

    // Opening a FIFO for reading waits until somebody opens it for writing, and here nobody does,
    // so an ordinary open would never return.
    rows.push_back({.fault = "a FIFO as Config.bin does not hang the run",
                    .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
                    .prepare =
                        [](const std::string& inst) {
                            // The installation already has a Config.bin, and mkfifo fails on a
                            // name that exists.
                            fs::remove(inst + "/Config.bin");
                            ASSERT_EQ(mkfifo((inst + "/Config.bin").c_str(), 0644), 0);
                        },
                    .check =
                        [](const auto& r, const std::string& inst, const auto&) {
                            // Success or refusal is left open; what counts is that the run ended
                            // by itself within 30 seconds.
                            EXPECT_NE(r.status, -1) << "still running at the limit";
                            // A Config.bin that cannot be read as a file is made anew,
                            // as when it is missing; a FIFO holds no settings to lose.
                            struct stat st;
                            // lstat looks at the name itself and opens nothing, so the check
                            // cannot block even if the FIFO were still there.
                            ASSERT_EQ(lstat((inst + "/Config.bin").c_str(), &st), 0);
                            EXPECT_TRUE(S_ISREG(st.st_mode));
                            EXPECT_EQ(st.st_size, 32);
                        },
                    .limitSeconds = 30});

    // Unlike Config.bin, nothing is said here about what stands in the file's place afterwards;
    // the row asks no more than that the run ends.
    rows.push_back(
        {.fault = "a FIFO as Settings.txt does not hang the run",
         .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
         .prepare =
             [](const std::string& inst) {
                 fs::remove(inst + "/Settings.txt");
                 ASSERT_EQ(mkfifo((inst + "/Settings.txt").c_str(), 0644), 0);
             },
         .check = [](const auto& r, const std::string&,
                     const auto&) { EXPECT_NE(r.status, -1) << "still running at the limit"; },
         .limitSeconds = 60});
    // The launcher's own names, in any case and as any part of a path, are no patch's
    // to bring: a plain file is refused before it is fetched, an archive whole.
    struct OwnName {
        // Serves the two loops that follow, the first with plain files from the manifest and the
        // second with entries of an archive.
        const char* fault;
        const char* name;   // as the manifest or the archive has it
        const char* shown;  // the entry as the refusal names it
    };
    // The spellings vary on purpose: .ORV-launcher.lock and Publisher.PUB fail a comparison that
    // minds upper and lower case, and the names with an underscore become the launcher's own only
    // after it has been turned into a slash. So .orv-parts_x.part has to be judged as
    // .orv-parts/x.part.
    for (const OwnName& own : {
             OwnName{"a plain file named as the record of installed files is refused",
                     ".orv-installed", ".orv-installed"},
             OwnName{"a plain file inside the kept parts is refused", ".orv-parts_x.part",
                     ".orv-parts/x.part"},
             OwnName{"a plain file named as the lock is refused", ".ORV-launcher.lock",
                     ".ORV-launcher.lock"},
             OwnName{"a plain file named as the accepted list is refused", "orv-launcher.sig",
                     "orv-launcher.sig"},
             OwnName{"a plain file named as the publisher's keys is refused", "Publisher.PUB",
                     "Publisher.PUB"},
             OwnName{"a plain file named as the game's log is refused", "data_orv-game.log",
                     "data/orv-game.log"},
         }) {
        // Copied into strings because the lambda below captures them and runs after this loop and
        // its list are gone.
        const std::string name = own.name, shown = own.shown;
        // The file really exists on the server with the content "planted", so a run that did fetch
        // and install it would succeed and be caught by the check.
        rows.push_back(
            {.fault = own.fault,
             .served = {{"update1.htm", Manifest("10095 " + name + "\n")}, {name, "planted"}},
             .check = [name, shown](const auto& r, const std::string& inst, const auto& requests) {
                 EXPECT_EQ(r.status, 1);
                 // The refusal has to show both forms: the name as the manifest spells it, so the
                 // publisher can find the line, and the path it stands for, followed by a colon
                 // and the reason.
                 EXPECT_NE(r.err.find("Invalid file name: " + name), std::string::npos) << r.err;
                 EXPECT_NE(r.err.find(shown + ": "), std::string::npos) << r.err;
                 // The space after the name closes the path, so a request for a longer name that
                 // starts the same would not be taken for this one.
                 EXPECT_FALSE(Mentions(requests, "GET /" + name + " ")) << "fetched";
                 EXPECT_FALSE(AnyFileHolds(inst, "planted"));
                 EXPECT_EQ(RecordedVersion(inst), 10094);
             }});
    }
    // Here the names are paths already, so no underscore is turned into a folder. A backslash does
    // count as a separator: data\x.orv-part is refused as data/x.orv-part.
    for (const OwnName& own : {
             OwnName{"an archive entry named as the record of installed files is refused",
                     ".orv-installed", ".orv-installed"},
             OwnName{"an archive entry inside the kept parts is refused", ".ORV-PARTS/x.part",
                     ".ORV-PARTS/x.part"},
             OwnName{"an archive entry named as the lock is refused", ".orv-launcher.lock",
                     ".orv-launcher.lock"},
             OwnName{"an archive entry named as the launcher's settings is refused",
                     "Orv-Launcher.ini", "Orv-Launcher.ini"},
             OwnName{"an archive entry named as the publisher's keys is refused", "publisher.pub",
                     "publisher.pub"},
             OwnName{"an archive entry named as a kept manifest is refused",
                     ".orv-kept-update1.htm", ".orv-kept-update1.htm"},
             OwnName{"an archive entry named as a temporary is refused", "data\\x.orv-part",
                     "data/x.orv-part"},
         }) {
        const std::string shown = own.shown;
        // The sound ok.txt comes first, so an unpacker that checks names one at a time while
        // writing would already have installed it when it meets the second entry.
        rows.push_back({.fault = own.fault,
                        .served = {{"update1.htm", Manifest("10095 pack.zip\n")},
                                   {"pack.zip", Zip({{.name = "ok.txt", .data = "ok"},
                                                     {.name = own.name, .data = "planted"}})}},
                        .check = [shown](const auto& r, const std::string& inst, const auto&) {
                            EXPECT_EQ(r.status, 1);
                            EXPECT_NE(r.err.find("Can't extract file: pack.zip"), std::string::npos)
                                << r.err;
                            EXPECT_NE(r.err.find(shown + ": "), std::string::npos) << r.err;
                            // Both views are needed: this one also looks into the launcher's own
                            // files, where the planted bytes would land, while the tree below
                            // shows that ok.txt was not kept.
                            EXPECT_FALSE(AnyFileHolds(inst, "planted"));
                            EXPECT_EQ(InstalledTree(inst), Tree{});
                            EXPECT_EQ(RecordedVersion(inst), 10094);
                        }});
    }

    // The counterpart of the two loops above, against a test that is too broad. orv-launcher is
    // only the start of orv-launcher.sig, lock.orv-launcher has the lock's parts in another order,
    // and orv-part lacks the leading dot, so matching on a mere piece of a name would refuse the
    // game's files.
    rows.push_back(
        {.fault = "the game's files and names merely like the launcher's stay installable",
         .served = {{"update1.htm", Manifest("10095 ORV.EXE\n10096 game.zip\n")},
                    {"ORV.EXE", "the game"},
                    {"game.zip", Zip({{.name = "serverlist.bin", .data = "servers"},
                                      {.name = "orv-launcher", .data = "a launcher"},
                                      {.name = "data/lock.orv-launcher", .data = "l"},
                                      {.name = "orv-part", .data = "p"}})}},
         .check = [](const auto& r, const std::string& inst, const auto&) {
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(RecordedVersion(inst), 10096);
             // The folder data appears as an entry of its own with empty content, so it has to be
             // listed beside the file in it.
             EXPECT_EQ(InstalledTree(inst), (Tree{{"ORV.EXE", "the game"},
                                                  {"serverlist.bin", "servers"},
                                                  {"orv-launcher", "a launcher"},
                                                  {"data/", ""},
                                                  {"data/lock.orv-launcher", "l"},
                                                  {"orv-part", "p"}}));
         }});

    // The line for 10095 lies well within the first 8192 bytes and is complete, so a reader that
    // cuts the text could install a.txt before it stumbles on the rest.
    rows.push_back(
        {.fault = "a manifest over 8192 bytes is refused, not cut after a version",
         .served = {{"update1.htm", ManifestOver8192()}, {"a.txt", "a"}, {"b.txt", "b"}},
         .check = [](const auto& r, const std::string& inst, const auto& requests) {
             EXPECT_EQ(r.status, 1);
             // The line break belongs to what is sought: the message ends there and the reason
             // about the size follows on a line of its own.
             EXPECT_NE(r.err.find("Invalid patch list.(update1.htm)\n"), std::string::npos)
                 << r.err;
             EXPECT_NE(r.err.find("more than 8192 bytes"), std::string::npos) << r.err;
             // One request in all means that the size was judged before a.txt was asked for.
             EXPECT_EQ(requests, std::vector<std::string>{"GET /update1.htm HTTP/1.1"});
             EXPECT_EQ(RecordedVersion(inst), 10094);
         }});

    // Sent 64 KB each half second, the whole 8 MB would take a minute.
    rows.push_back({.fault = "an 8 MB manifest is refused without being read whole",
                    .served = {{"update1.htm", ManifestOver8192() + std::string(8 << 20, '#')},
                               {"a.txt", "a"}},
                    .rules = {"update1.htm=chunk=65536&delay_ms=500"},
                    .check =
                        [](const auto& r, const std::string& inst, const auto&) {
                            EXPECT_EQ(r.status, 1);
                            EXPECT_NE(r.err.find("more than 8192 bytes"), std::string::npos)
                                << r.err;
                            // 8 MB in pieces of 64 KB is 128 pieces, about 64 seconds at half a
                            // second each. The first piece alone already exceeds 8192 bytes, so a
                            // run that stops there ends long before the bound of 30 seconds.
                            EXPECT_LT(r.seconds, 30) << "read whole";
                            EXPECT_EQ(RecordedVersion(inst), 10094);
                            EXPECT_EQ(InstalledTree(inst), Tree{});
                        },
                    .limitSeconds = 120});

    // A reader that splits at LF finds none here and sees one single line that begins with 10050.
    // That is older than the installed 10094, so the run would report that there is nothing to do
    // and leave out two versions.
    rows.push_back(
        {.fault = "a manifest whose lines end in a lone CR is refused, not read as one line",
         .served = {{"update1.htm", "10050\r10095 a.txt\r10096 b.txt\r"},
                    {"a.txt", "a"},
                    {"b.txt", "b"}},
         .check = [](const auto& r, const std::string& inst, const auto& requests) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("Invalid patch list.(update1.htm)\n"), std::string::npos)
                 << r.err;
             // The reason must mention CR, because the list looks perfectly ordinary in an editor
             // that accepts such line ends.
             EXPECT_NE(r.err.find("CR"), std::string::npos) << r.err;
             EXPECT_EQ(requests, std::vector<std::string>{"GET /update1.htm HTTP/1.1"});
             EXPECT_EQ(RecordedVersion(inst), 10094);
         }});

    // The other side of the row above: a CR before an LF is part of the line's end. Were it kept,
    // the name asked for would be a.txt with a CR behind it, and the comparison of the trees would
    // fail.
    rows.push_back({.fault = "a manifest with CR LF line ends still installs",
                    .served = {{"update1.htm", "10050\r\n10095 a.txt\r\n10096 b.txt\r\n"},
                               {"a.txt", "a"},
                               {"b.txt", "b"}},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 0) << r.err;
                        EXPECT_EQ(InstalledTree(inst), (Tree{{"a.txt", "a"}, {"b.txt", "b"}}));
                        EXPECT_EQ(RecordedVersion(inst), 10096);
                    }});

    // What an interrupted install leaves must not turn the checking of the set off.
    for (const std::string keys : {"", "\n\n", "# the publisher's key\n\n# (none yet)\n"}) {
        // The file is there but yields no key, which must not be treated like a missing file,
        // where an installation runs without signatures.
        rows.push_back(
            {.fault = "a publisher.pub without a key refuses the run",
             .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
             .installed = {{"publisher.pub", keys}},
             .check = [keys](const auto& r, const std::string& inst, const auto& requests) {
                 EXPECT_EQ(r.status, 1);
                 EXPECT_NE(r.err.find("no key in publisher.pub"), std::string::npos) << r.err;
                 // The keys are read before the server is contacted at all, so not even the
                 // manifest is requested.
                 EXPECT_TRUE(requests.empty());
                 // publisher.pub does show in the tree, and its bytes must be as they were: the
                 // run may not repair, empty or remove it.
                 EXPECT_EQ(InstalledTree(inst), (Tree{{"publisher.pub", keys}}));
                 EXPECT_EQ(RecordedVersion(inst), 10094);
             }});
    }

    rows.push_back({.fault = "a junk line of publisher.pub is named once",
                    .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
                    .installed = {{"publisher.pub", "# the publisher\nnot a key\n"}},
                    .check = [](const auto& r, const std::string& inst, const auto& requests) {
                        EXPECT_EQ(r.status, 1);
                        // The line break in front ties the message to the start of a line.
                        // Together with the next check it makes sure that the file's name is not
                        // put before a message that already begins with it.
                        EXPECT_NE(r.err.find("\npublisher.pub: line 2: "), std::string::npos)
                            << r.err;
                        EXPECT_EQ(r.err.find("publisher.pub: publisher.pub"), std::string::npos)
                            << r.err;
                        EXPECT_TRUE(requests.empty());
                        EXPECT_EQ(RecordedVersion(inst), 10094);
                    }});

    // A lock file that is none: the run stops and says what is in the lock's place.
    struct OddLock {
        const char* fault;
        // Receives the full path of the lock, where nothing exists yet, and puts the odd object
        // there.
        std::function<void(const std::string&)> make;
        const char* what;
    };
    // The kinds differ in what a careless open would do: follow the link into another file, wait
    // on the FIFO, or fail on the directory with an error that does not explain itself.
    for (const OddLock& odd : {
             OddLock{"a lock file that is a symbolic link says so",
                     [](const std::string& lock) {
                         // A relative link is resolved from the folder it lies in, so this one
                         // leads to the elsewhere.txt that the row installs. A run that followed
                         // it would lock, or write to, a file of the game.
                         ASSERT_EQ(symlink("elsewhere.txt", lock.c_str()), 0);
                     },
                     ".orv-launcher.lock is a symbolic link"},
             OddLock{"a lock file that is a FIFO says so",
                     [](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
                     ".orv-launcher.lock is a FIFO"},
             OddLock{"a lock file that is a directory says so",
                     [](const std::string& lock) { ASSERT_EQ(mkdir(lock.c_str(), 0755), 0); },
                     ".orv-launcher.lock is a directory"},
         }) {
        // Text and function are both copied into the closures, since the list that holds this
        // element ends with the loop.
        const std::string what = odd.what;
        rows.push_back(
            {.fault = odd.fault,
             .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
             .installed = {{"elsewhere.txt", "not a lock"}},
             .prepare =
                 [make = odd.make](const std::string& inst) { make(inst + "/.orv-launcher.lock"); },
             .check =
                 [what](const auto& r, const std::string& inst, const auto&) {
                     EXPECT_EQ(r.status, 1);
                     EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
                     // The file behind the link must be unchanged. The lock itself does not show
                     // here whatever its kind, because the tree leaves out the launcher's own
                     // names.
                     EXPECT_EQ(InstalledTree(inst), (Tree{{"elsewhere.txt", "not a lock"}}));
                     EXPECT_EQ(RecordedVersion(inst), 10094);
                 },
             .limitSeconds = 30});
    }

    // The location points back at the manifest itself, so following it would never reach a list.
    rows.push_back({.fault = "a redirect loop is told as refused redirects, not as an HTTP status",
                    .served = {{"update1.htm", Manifest("10095 a.txt\n")}, {"a.txt", "a"}},
                    .rules = {"update1.htm=status=302&location=/update1.htm"},
                    .check = [](const auto& r, const std::string& inst, const auto&) {
                        EXPECT_EQ(r.status, 1);
                        EXPECT_NE(r.err.find("redirect"), std::string::npos) << r.err;
                        // The place the redirect leads to has to be named, which lets the reader
                        // see that it is the very address that was asked for.
                        EXPECT_NE(r.err.find("/update1.htm"), std::string::npos) << r.err;
                        EXPECT_EQ(r.err.find("HTTP status 302"), std::string::npos) << r.err;
                        EXPECT_EQ(RecordedVersion(inst), 10094);
                    }});

    // The file has 3,145,728 bytes and the server breaks off once after about 1,500,000. Its
    // entity tag stays the same and it serves ranges, so by everything the server says the kept
    // part can be continued; the damage can be noticed only by looking at the kept bytes
    // themselves.
    rows.push_back({.fault = "a kept part whose bytes changed on the disk is not resumed over",
                    .served = {{"update1.htm", Manifest("10095 data_big.bin\n")},
                               {"data_big.bin", zipfixture::Noise(3 << 20, 5)}},
                    .rules = {"big=etag=\"v1\"&ranges=1&drop_once=1500000"},
                    .prepare =
                        [](const std::string& inst) {
                            // A run cut off by its server keeps a part; then one of its bytes
                            // changes (a bad sector, a torn write).
                            const auto cut = RunTool({OrvPatch(), "--dir", inst});
                            // The cut run has to fail, for without it there would be no part and
                            // the row would test an ordinary download.
                            ASSERT_EQ(cut.status, 1) << cut.err;
                            std::string part;
                            for (const auto& e : fs::directory_iterator(inst + "/.orv-parts")) {
                                // The folder may hold other files beside the part, so the part is
                                // picked by its extension.
                                if (e.path().extension() == ".part")
                                    part = e.path().string();
                            }
                            ASSERT_FALSE(part.empty());
                            // Makes sure that byte 1000 lies well inside what was kept and that
                            // there was a good deal worth resuming.
                            ASSERT_GT(fs::file_size(part), 1000000u);
                            std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
                            f.seekg(1000);
                            const char c = static_cast<char>(f.get());
                            // Reading moved the position on to 1001, so it is set back before
                            // writing; a file stream also needs such a positioning between a read
                            // and a write.
                            f.seekp(1000);
                            // A byte never equals its complement, so this is a change whatever the
                            // noise held there. The stream closes at the end of the function,
                            // which puts the byte on disk before the checked run starts.
                            f.put(static_cast<char>(~c));
                        },
                    .check =
                        [](const auto& r, const std::string& inst, const auto& requests) {
                            EXPECT_EQ(r.status, 0) << r.err;
                            // Compared inside EXPECT_TRUE so that a failure prints the short
                            // message and not two strings of 3 MB.
                            EXPECT_TRUE(InstalledTree(inst).at("data/big.bin") ==
                                        zipfixture::Noise(3 << 20, 5))
                                << "the changed byte was installed";
                            EXPECT_EQ(RecordedVersion(inst), 10095);
                            // The count takes in the preparing run, as the server has been the
                            // same since then. Two requests for the checked run mean that the
                            // damage was found before asking: no attempt to resume was sent and
                            // then thrown away.
                            EXPECT_EQ(requests.size(), 4u);  // the manifest and the file, twice
                        }});
    return rows;
}

// Each row gets its own folders, key and server, so no row sees what another left. An ASSERT
// written directly in this body ends the whole table, while one inside a row's prepare or check
// merely leaves that function.
TEST(OutsideFaults, EachEndsInTheSoundBehaviour) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.fault);
        // Declared before the server, so the folders are removed after it has been stopped.
        TempDir served, inst;
        for (const auto& [name, bytes] : row.served)
            served.Write(name, bytes);
        std::vector<std::string> args;
        for (const std::string& rule : row.rules) {
            args.push_back("--rule");
            args.push_back(rule);
        }
        // The keys have a folder of their own, so the secret one never lies among the files that
        // the server hands out.
        TempDir keys;
        if (row.sign) {
            auto made = RunTool({ORV_PUBLISH_TOOL, "keygen", "--secret", keys.File("k.key"),
                                 "--public", keys.File("k.pub")});
            ASSERT_EQ(made.status, 0) << made.err;
            // Signing works on the folder of served files, so these have to be complete by now; a
            // file changed afterwards would no longer match.
            made = RunTool({ORV_PUBLISH_TOOL, "sign", "--key", keys.File("k.key"), served.path()});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        // Without rules the list of arguments is empty too, and the ordinary server is enough.
        ServerProcess server(row.rules.empty() ? "nginx" : "fault", served.path(), args);
        // Comes after the start of the server because its address is written into the
        // installation. 10094 is one below the first version that the manifests offer.
        update_test::MakeInstallation(inst.path(), server.Url("/"), 10094, row.installed);
        // The rows that sign do not install a publisher.pub themselves; copy_file would throw if
        // the file existed.
        if (row.sign)
            fs::copy_file(keys.File("k.pub"), inst.File("publisher.pub"));
        // Last before the checked run, so that a row can run orv-patch itself against a finished
        // installation and a server that answers.
        if (row.prepare)
            row.prepare(inst.path());
        std::vector<std::string> argv{OrvPatch(), "--dir", inst.path()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto result = RunTool(argv, std::chrono::seconds(row.limitSeconds));
        // The requests are those since the server started, including any that prepare caused. The
        // row's own check comes first, then the rule that holds for the whole table.
        row.check(result, inst.path(), server.Requests());
        // Whatever happened, nothing half-written stays.
        for (const auto& [name, bytes] : InstalledTree(inst.path()))
            EXPECT_EQ(name.find(".orv-part"), std::string::npos) << name;
        // Most rows never make the outside folder, and the clean-up must not turn a row into a
        // failure, so errors are dropped instead of thrown.
        std::error_code ignored;
        fs::remove_all(OutsideOf(inst.path()), ignored);
    }
}

// An installation on a file system that fills during a download whose size the
// server does not announce (so that no check beforehand can see it coming): the
// lack of space is said on standard error, as the box's first line with the
// reason under it, and in the log; the version stays and nothing half-written is
// left. Needs the right to mount a small tmpfs.
TEST(OutsideFaults, AFullDiskSaysSoAndChangesNothing) {
    // The tmpfs holds 1 MB and the file has 3 MB, so the space must run out in the middle of the
    // body.
    TempDir served, mountPoint;
    if (mount("orv-test", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Declared after the mount succeeded and after mountPoint, so it is destroyed before it: the
    // file system is detached first and the scratch folder removed afterwards. MNT_DETACH lets the
    // unmount succeed even while something on it is still open.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};
    served.Write("update1.htm", Manifest("10095 data_big.bin\n"));
    served.Write("data_big.bin", std::string(3 << 20, 'b'));
    ServerProcess server("fault", served.path(), {"--rule", "big=cl=none"});
    // The installation is a folder inside the mount and not the mount point itself, so it can be
    // created like any other.
    const std::string inst = mountPoint.path() + "/game";
    update_test::MakeInstallation(inst, server.Url("/"), 10094, {{"data/big.bin", "old"}});

    const auto r = RunTool({OrvPatch(), "--dir", inst});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Not enough disk space.\n"), std::string::npos) << r.err;
    // The write fails while a transfer is under way, which makes it easy to blame on the
    // connection; the player would then look for the trouble in the wrong place.
    EXPECT_EQ(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // The log lies on the same full file system, so this also shows that the reason still reaches
    // it.
    std::ifstream logFile(inst + "/orv-launcher.log");
    const std::string log(std::istreambuf_iterator<char>(logFile), {});
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(RecordedVersion(inst), 10094);
    const auto tree = InstalledTree(inst);
    // The old file has to survive in full, so the new bytes must have gone somewhere else until
    // they were complete.
    EXPECT_EQ(tree.at("data/big.bin"), "old");
    for (const auto& [name, bytes] : tree)
        EXPECT_EQ(name.find(".orv-part"), std::string::npos) << name;
}

// A small tmpfs for an installation that runs out of space; unmounted at the end.
// Needs the right to mount one.
class SmallDisk {
  public:
    // The size is written as tmpfs takes it, "6m" for instance. A mount that fails is kept as a
    // state and not raised, and a test must ask mounted() before it goes on: without the mount,
    // path() is an ordinary folder and filling it would fill the machine's real disk.
    explicit SmallDisk(const char* size) {
        const std::string options = std::string("size=") + size;
        mounted_ = mount("orv-test", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        // The reason is read right after the mount, before another call can change errno.
        why_ = mounted_ ? "" : std::strerror(errno);
    }
    // The body of the destructor runs before the members are destroyed, so the file system is
    // detached before dir_ removes the folder it was mounted on.
    ~SmallDisk() {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// Bytes kept in .orv-parts (0 when there is no such folder).
uintmax_t KeptPartBytes(const std::string& inst) {
    uintmax_t bytes = 0;
    // With the error code, a missing folder gives an iterator that is already at its end instead
    // of an exception, and the sum stays 0.
    std::error_code ec;
    // Everything kept in the folder counts, not just files ending in .part, so the sum may be
    // somewhat more than the bytes received.
    for (const auto& e : fs::directory_iterator(inst + "/.orv-parts", ec))
        bytes += e.is_regular_file() ? e.file_size() : 0;
    return bytes;
}

// A disk that fills during a download the space check could not count (its server
// answers no HEAD) leaves a kept part behind; that part must not block the next
// runs: not when the same file is asked for again, and not once the manifest names
// it no more.
TEST(OutsideFaults, AKeptPartOfAFullDiskBlocksNoLaterRun) {
    // 6 MB of disk against a file of 10 MB: the download can never fit, whatever is cleared away
    // first.
    SmallDisk disk("6m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    TempDir served;
    served.Write("update1.htm", Manifest("10095 data_big.bin\n"));
    served.Write("data_big.bin", zipfixture::Noise(10 << 20, 3));
    served.Write("small.txt", "small");
    ServerProcess server("fault", served.path(), {"--rule", "big=etag=\"v1\""});
    const std::string inst = disk.path() + "/game";
    update_test::MakeInstallation(inst, server.Url("/"), 10094, {{"data/big.bin", "old"}});

    // The first run starts with room and fills the disk; the second starts with the part already
    // in the way. Both have to end in the same message, and the second must not fail earlier
    // because it cannot save its own records.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto r = RunTool({OrvPatch(), "--dir", inst});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("Can't save patch information"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Can't connect to download server."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Not enough disk space.\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(RecordedVersion(inst), 10094);
        EXPECT_EQ(InstalledTree(inst).at("data/big.bin"), "old");
    }
    // The server keeps running and serves the changed list. data_big.bin is no longer named, so
    // its part has no further use, and the few bytes of small.txt need the room it takes.
    served.Write("update1.htm", Manifest("10095 small.txt\n"));
    const auto r = RunTool({OrvPatch(), "--dir", inst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RecordedVersion(inst), 10095);
    EXPECT_EQ(InstalledTree(inst),
              (Tree{{"data/", ""}, {"data/big.bin", "old"}, {"small.txt", "small"}}));
    // The folder itself goes too, not just the part in it.
    EXPECT_FALSE(fs::exists(inst + "/.orv-parts"));
}

// Takes every free byte of the file system that holds `path`, in a file there.
void FillUp(const std::string& path) {
    // The caller must be sure that the path lies on a small disk, for this stops only when the
    // file system is full.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(65536, 'f');
    // Near the end a write may store just a piece of the block and return its size; the loop goes
    // on until a write stores nothing, so less than a block of free space is used up as well.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // Saved before close, which may set errno itself. The file is closed before the check, so a
    // failed check leaves no descriptor open.
    const int err = errno;
    close(fd);
    // Any other error would mean that the writing ended with room to spare, and the test after it
    // would prove nothing.
    ASSERT_EQ(err, ENOSPC);
}

// Something else fills the disk after a run kept a part (cut off by its server),
// and the record of the installed version must be written anew (Config.bin holds
// it in its older spelling, 999 for 9990; one that holds it already is left as it
// is): when dropping the part makes the room a run needs, it goes and the
// version is recorded; when it would not, the run says how much room it needs,
// with the figures, and the part stays to be resumed.
TEST(OutsideFaults, ADiskTooFullForTheRecordDropsKeptPartsOrSaysHowFull) {
    // The run needs 4 MB. A part of 2,000,000 bytes is about 1.9 MB and would be lost for nothing,
    // so it stays; one of 5,000,000 bytes is about 4.8 MB and makes enough room, so it is dropped.
    const struct {
        const char* what;
        size_t kept;
        bool dropped;
    } cases[] = {
        {"a part too small to make room", 2000000, false},
        {"a part that makes room", 5000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallDisk disk("8m");
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
        TempDir served;
        served.Write("update1.htm", Manifest("10095 data_big.bin\n"));
        served.Write("data_big.bin", zipfixture::Noise(6 << 20, 4));
        served.Write("small.txt", "small");
        // The cut is placed at the size the case asks for. The file has 6,291,456 bytes, so both
        // cuts fall inside it, and what arrives before them fits on the 8 MB disk.
        ServerProcess server("fault", served.path(),
                             {"--rule", "big=etag=\"v1\"&drop=" + std::to_string(c.kept)});
        const std::string inst = disk.path() + "/game";
        update_test::MakeInstallation(inst, server.Url("/"), 10094);
        const auto cut = RunTool({OrvPatch(), "--dir", inst});
        ASSERT_EQ(cut.status, 1) << cut.err;
        const uintmax_t kept = KeptPartBytes(inst);
        // Shows that the part really has the size the case depends on, before the rest of the disk
        // is filled around it.
        ASSERT_GE(kept, c.kept);
        {
            // Opened for reading and writing so that the file is not emptied: the first two bytes
            // change and the rest of the settings stays. The block closes the stream, so the
            // change is on disk before the filler takes the remaining space.
            std::fstream config(inst + "/Config.bin",
                                std::ios::in | std::ios::out | std::ios::binary);
            // Low byte first: 999 is 0x03e7, so 0xe7 is written and then 0x03.
            const char older[2] = {static_cast<char>(999 & 0xff), static_cast<char>(999 >> 8)};
            config.write(older, 2);
        }
        // The filler lies beside the installation, so it does not turn up in the trees compared
        // below.
        FillUp(disk.path() + "/filler");

        // Written out because Manifest() would start with 10050, which is above the 9990 that the
        // installation now stands for; 9000 lies below it and 10095 is still to come.
        served.Write("update1.htm", "9000\n10095 small.txt\n");
        const auto r = RunTool({OrvPatch(), "--dir", inst});
        if (c.dropped) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The record is now in the present spelling, 10095, which shows that Config.bin was
            // rewritten on a disk that had been full.
            EXPECT_EQ(RecordedVersion(inst), 10095);
            EXPECT_EQ(InstalledTree(inst), (Tree{{"small.txt", "small"}}));
            EXPECT_FALSE(fs::exists(inst + "/.orv-parts"));
        } else {
            EXPECT_EQ(r.status, 1);
            // The figures follow on the line under the message. Free is 0 MB because of the
            // filler, and the part's own size is not counted as free.
            EXPECT_NE(r.err.find("Not enough disk space.\nNeeded: 4 MB, free: 0 MB"),
                      std::string::npos)
                << r.err;
            // The old spelling is still there untouched, so the failed run wrote nothing to
            // Config.bin.
            EXPECT_EQ(RecordedVersion(inst), 999);
            // Exactly as many bytes as before: the part was neither shortened nor partly cleared
            // to gain a little room.
            EXPECT_EQ(KeptPartBytes(inst), kept);
            EXPECT_EQ(InstalledTree(inst), Tree{});
        }
    }
}

}  // namespace
