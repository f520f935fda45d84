// The unpacking planner: the launcher's name rules and the refusals, on entry lists
// alone (no archive, no file system).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "unzip/localname.h"
#include "unzip/unpackplan.h"

using unzip::MapEntryName;
using unzip::NameRule;
using unzip::PlanEntry;
using unzip::PlanOptions;
using unzip::PlanUnpack;
using unzip::UnpackJob;
using unzip::UnpackPlan;

namespace {

// Entries laid out one after another, as a writer lays them out: 30-byte headers,
// the name, 10 bytes of data each.
std::vector<PlanEntry> Entries(const std::vector<std::string>& names) {
    std::vector<PlanEntry> out;
    // Each entry starts where the one before it ends, so PlanUnpack's layout check has nothing to
    // object to and a refusal of such a list comes from its names. For {"a", "bc"} the ranges are
    // 0 to 41 and 41 to 83.
    uint64_t at = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const uint64_t end = at + 30 + names[i].size() + 10;
        out.push_back({static_cast<uint32_t>(i), names[i], at, end});
        at = end;
    }
    return out;
}

// Flattens the jobs into one string so that a single comparison checks their order, index, target
// and whether they write. A job whose write flag is off prints as "2:check Same.txt; ", one that
// writes as "3:same.TXT; ".
std::string Jobs(const UnpackPlan& plan) {
    std::string s;
    for (const UnpackJob& job : plan.jobs)
        s += std::to_string(job.index) + (job.write ? ":" : ":check ") + job.target + "; ";
    return s;
}

TEST(EntryNames, MappedUnderEachRule) {
    // Both columns use one notation for the outcome. The installed rule turns "_" and "\" into "/"
    // before the name is split, so "a_.._b" is refused there but is a plain file name under the
    // raw rule. The raw rule keeps a backslash in the path yet still treats it as a separator when
    // looking for ".." and absolute names, so "a\..\b" is refused under both.
    struct Case {
        std::string stored;
        const char* installed;  // path, "dir/" for a directory, "!reason" for a refusal
        const char* raw;
    } cases[] = {
        {"data_ui_b.bmp", "data/ui/b.bmp", "data_ui_b.bmp"},
        {"dir\\b.txt", "dir/b.txt", "dir\\b.txt"},
        {"a//b/./c", "a/b/c", "a/b/c"},
        {"./x", "x", "x"},
        {"d_", "d/", "d_"},
        {"d/", "d/", "d/"},
        {"d\\", "d/", "d\\"},
        {"", "", ""},
        {"./", "/", "/"},  // a directory entry that names no directory
        {"a..b", "a..b", "a..b"},
        {"..x", "..x", "..x"},
        {"...", "...", "..."},
        {"Sound.WAV", "Sound.WAV", "Sound.WAV"},
        {"\xb0\xa1_\xc7\xd1.txt", "\xb0\xa1/\xc7\xd1.txt", "\xb0\xa1_\xc7\xd1.txt"},
        {"..", "!the name has a \"..\" component", "!the name has a \"..\" component"},
        {"a_.._b", "!the name has a \"..\" component", "a_.._b"},
        {"a\\..\\b", "!the name has a \"..\" component", "!the name has a \"..\" component"},
        {"a/..", "!the name has a \"..\" component", "!the name has a \"..\" component"},
        {"_etc_x", "!the name is absolute", "_etc_x"},
        {"/etc/x", "!the name is absolute", "!the name is absolute"},
        {"\\x", "!the name is absolute", "!the name is absolute"},
        {"C:x", "!the name starts with a drive letter", "!the name starts with a drive letter"},
        {"z:_x", "!the name starts with a drive letter", "!the name starts with a drive letter"},
        {"1:x", "1:x", "1:x"},
        // A "." in front hides nothing.
        {"./C:x", "!the name starts with a drive letter", "!the name starts with a drive letter"},
        {"./\\x", "x", "!the name is absolute"},
        {std::string("a\0b", 3), "!the name holds a NUL byte", "!the name holds a NUL byte"},
        {".", "!the name names no file", "!the name names no file"},
        {std::string(NAME_MAX, 'n'), "", ""},  // the longest name a directory holds
        {std::string(NAME_MAX + 1, 'n'), "!a part of the name is longer than 255 bytes",
         "!a part of the name is longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        for (NameRule rule : {NameRule::kInstalled, NameRule::kStored}) {
            std::string want = rule == NameRule::kInstalled ? c.installed : c.raw;
            // An empty column stands for "the stored name, unchanged", which saves repeating the
            // 255-byte name. The entry whose stored name is itself empty keeps the empty
            // expectation.
            if (want.empty() && !c.stored.empty())
                want = c.stored;
            SCOPED_TRACE(c.stored + (rule == NameRule::kInstalled ? " installed" : " raw"));
            auto local = MapEntryName(c.stored, rule);
            // For the empty name this reads the terminator of an empty std::string, which is well
            // defined and is not '!', so that case goes on to the success branch.
            if (want[0] == '!') {
                ASSERT_FALSE(local);
                // substr(1) drops the '!' marker, leaving the exact text of the cause.
                EXPECT_EQ(local.error().cause(), want.substr(1));
                EXPECT_EQ(local.error().kind(), platform::Error::Kind::kBadData);
                continue;
            }
            ASSERT_TRUE(local) << local.error().Message();
            // The directory flag is shown as a trailing slash. "./" therefore gives "/": its path
            // is empty and only the flag is set.
            EXPECT_EQ(local->path + (local->directory ? "/" : ""), want);
        }
    }
    EXPECT_EQ(IsSafeLocalName("data/ui/b.zip"), true);
    // The explicit length of 7 keeps the bytes after the NUL. Built from the pointer alone the
    // string would end at "data" and the NUL would not be tested.
    EXPECT_EQ(IsSafeLocalName(std::string("data\0/x", 7)), false);
}

TEST(EntryNames, TargetKeyFoldsAsciiCaseOnly) {
    // Empty and "." components drop out of the key as well, so two spellings of one target compare
    // equal: "Data//UI/./B.bmp" and "data/ui/b.bmp" share a key.
    EXPECT_EQ(unzip::TargetKey("Data//UI/./B.bmp"), "data/ui/b.bmp");
    EXPECT_EQ(unzip::TargetKey("\xc7\xd1/\xC0\xCC"), "\xc7\xd1/\xC0\xCC");  // CP949 bytes stay
    EXPECT_EQ(unzip::TargetKey(""), "");
}

// The example the two old engines disagreed on.
TEST(Plan, TheLaunchersNamesCaseRuleAndLastEntry) {
    auto plan = PlanUnpack(Entries({"ui_x.bmp", "dir\\b.txt", "Same.txt", "same.TXT"}), {});
    ASSERT_TRUE(plan) << plan.error().Message();
    // "Same.txt" and "same.TXT" fold to one key, so only the last of them is written, under its
    // own spelling. The earlier one stays in the plan as a check job instead of being dropped, and
    // the jobs keep the order of the entries.
    EXPECT_EQ(Jobs(*plan), "0:ui/x.bmp; 1:dir/b.txt; 2:check Same.txt; 3:same.TXT; ");
    EXPECT_EQ(plan->dirs, (std::vector<std::string>{"ui", "dir"}));

    PlanOptions raw;
    raw.rule = NameRule::kStored;
    auto stored = PlanUnpack(Entries({"ui_x.bmp", "dir\\b.txt", "Same.txt", "same.TXT"}), raw);
    ASSERT_TRUE(stored);
    // With the stored rule neither "_" nor "\" separates directories, so both names stay single
    // files and no directory is planned. Case folding does not depend on the rule: entry 2 is
    // still only checked.
    EXPECT_EQ(Jobs(*stored), "0:ui_x.bmp; 1:dir\\b.txt; 2:check Same.txt; 3:same.TXT; ");
    EXPECT_TRUE(stored->dirs.empty());
}

TEST(Plan, DirectoriesOncePerKeyParentsFirst) {
    auto plan = PlanUnpack(Entries({"", "Data_UI_a.bmp", "data/ui/deep/", "DATA_ui_b.bmp",
                                    "x/y/z/f", "nameless_", "x//y/w"}),
                           {});
    ASSERT_TRUE(plan) << plan.error().Message();
    // The directories come in the order they are first needed, each with the spelling that first
    // named it. Entry 1 brings "Data" and "Data/UI"; entry 2 then adds only "data/ui/deep", since
    // its parents' keys are known; entry 3 adds nothing. "nameless_" becomes a directory because
    // its "_" ends the name as a slash would.
    EXPECT_EQ(plan->dirs, (std::vector<std::string>{"Data", "Data/UI", "data/ui/deep", "x", "x/y",
                                                    "x/y/z", "nameless"}));
    // Entries 2 and 5 are directories and entry 0 has an empty name, so none of them gets a job.
    // Entry 3 keeps its own "DATA/ui" even though the directory was planned as "Data/UI".
    EXPECT_EQ(Jobs(*plan), "1:Data/UI/a.bmp; 3:DATA/ui/b.bmp; 4:x/y/z/f; 6:x/y/w; ");
}

TEST(Plan, OneFileByManyNamesIsWrittenOnceFromTheLastEntry) {
    auto plan = PlanUnpack(Entries({"x/f", "x//f", "./x/f", "X/F", "other"}), {});
    ASSERT_TRUE(plan);
    // The first four names share the key "x/f", so three of them become check jobs and index 3,
    // the last, is the one written. Its target is "X/F", the spelling of the entry that wins.
    EXPECT_EQ(Jobs(*plan), "0:check x/f; 1:check x/f; 2:check x/f; 3:X/F; 4:other; ");
}

// The launcher's own names (its record, kept parts, kept copies, lock, temporaries,
// log, settings, keys) are refused in any case and as any part of a path: a target
// named like a temporary could take a rename meant for one still being written, one
// renamed over the lock would let a second run in. Names merely like them, and the
// game's own files, stay.
TEST(Plan, TheLaunchersOwnNamesAreRefused) {
    // The context is the mapped path, as "d_.c.Orv-Part" gives "d/.c.Orv-Part", without a
    // directory's trailing slash. The cause quotes the offending component when the path has more
    // than one and says "the name" when the path is that component alone.
    struct Case {
        const char* name;
        const char* context;
        const char* cause;
    } cases[] = {
        {".a.orv-part", ".a.orv-part", "the name is one the launcher keeps for its own files"},
        {"d/.b.123-4.ORV-PART", "d/.b.123-4.ORV-PART",
         "\".b.123-4.ORV-PART\" is a name the launcher keeps for its own files"},
        {"d_.c.Orv-Part", "d/.c.Orv-Part",
         "\".c.Orv-Part\" is a name the launcher keeps for its own files"},
        {"x.orv-part", "x.orv-part", "the name is one the launcher keeps for its own files"},
        {".x.orv-part/f", ".x.orv-part/f",
         "\".x.orv-part\" is a name the launcher keeps for its own files"},
        {".orv-installed.journal", ".orv-installed.journal",
         "the name is one the launcher keeps for its own files"},
        {".orv-parts_x.part", ".orv-parts/x.part",
         "\".orv-parts\" is a name the launcher keeps for its own files"},
        {".ORV-PARTS/", ".ORV-PARTS", "the name is one the launcher keeps for its own files"},
        {".orv-kept-update1.sig", ".orv-kept-update1.sig",
         "the name is one the launcher keeps for its own files"},
        {"orv-launcher.log.1", "orv-launcher.log.1",
         "the name is one the launcher keeps for its own files"},
        {"Orv-Game.LOG", "Orv-Game.LOG", "the name is one the launcher keeps for its own files"},
        {"data\\PUBLISHER.pub", "data/PUBLISHER.pub",
         "\"PUBLISHER.pub\" is a name the launcher keeps for its own files"},
    };
    for (const Case& c : cases) {
        // The ordinary entry "a" comes first, so the test also shows that one reserved name
        // refuses the whole plan instead of being left out of it.
        auto plan = PlanUnpack(Entries({"a", c.name}), {});
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().context(), c.context) << c.name;
        EXPECT_EQ(plan.error().cause(), c.cause) << c.name;
        EXPECT_EQ(plan.error().kind(), platform::Error::Kind::kBadData) << c.name;
    }
    // Near misses that must stay allowed: the reserved ending in the middle of a name
    // (".x.orv-part.txt"), cut short ("x.orv-"), without its dot ("orv-part"), or a reserved word
    // in another place ("lock.orv-launcher").
    auto plan = PlanUnpack(
        Entries({"a", "orv-part", ".x.orv-part.txt", "orv-launcher", "lock.orv-launcher", "orv.pub",
                 "publisher.pub.txt", "Config.bin", "Settings.txt", "serverlist.bin", "x.orv-"}),
        {});
    EXPECT_TRUE(plan) << plan.error().Message();
}

TEST(Plan, RefusesNamesThatCannotAllBeInstalled) {
    // Files and directories are matched by folded key, so "a" clashes with the directory that
    // "A/b" needs, whichever comes first, and the context is the file's path in both orders. The
    // archive's own path takes part too: with the archive at "data/ui/b.zip", a file "data" would
    // stand where its directory is, and "data_ui_b.zip_x" would need a directory where the archive
    // itself is.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string archive;
        const char* context;
        const char* cause;
    } cases[] = {
        {"an unsafe name late in the list",
         {"a", "b", "c_.._.._x"},
         "",
         "c/../../x",
         "the name has a \"..\" component"},
        {"a file, then a directory of that name",
         {"a", "A/b"},
         "",
         "a",
         "the name is a file and also a directory"},
        {"a directory, then a file of that name",
         {"d/", "D"},
         "",
         "D",
         "the name is a file and also a directory"},
        {"a file where the archive's directory is",
         {"data"},
         "data/ui/b.zip",
         "data",
         "the name is a file and also a directory"},
        {"a directory where the archive is",
         {"data_ui_b.zip_x"},
         "data/ui/b.zip",
         "data/ui/b.zip",
         "a directory would replace the archive itself"},
        {"the installation's lock file",
         {".ORV-launcher.lock"},
         "",
         ".ORV-launcher.lock",
         "the name is one the launcher keeps for its own files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanOptions options;
        options.archivePath = c.archive;
        auto plan = PlanUnpack(Entries(c.names), options);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().context(), c.context);
        EXPECT_EQ(plan.error().cause(), c.cause);
        EXPECT_EQ(plan.error().kind(), platform::Error::Kind::kBadData);
    }
    // The archive's own path may be an entry's: that entry replaces it.
    PlanOptions self;
    self.archivePath = "data/ui/b.zip";
    auto plan = PlanUnpack(Entries({"DATA_UI_B.ZIP", "lock.orv-launcher"}), self);
    ASSERT_TRUE(plan) << plan.error().Message();
    // The first name maps to "DATA/UI/B.ZIP", which matches the archive's path once case is
    // folded. It is planned as an ordinary write, unlike a directory at that path, which is
    // refused.
    EXPECT_EQ(Jobs(*plan), "0:DATA/UI/B.ZIP; 1:lock.orv-launcher; ");
}

TEST(Plan, RefusesEntriesWhoseBytesOverlap) {
    // Each range includes its start and excludes its end: an end of 100 may meet a start of 100,
    // while an end of 101 may not. The entry blamed is the one that starts later or, for equal
    // starts, the later one in the list. The other is named by its index plus one, so index 0
    // reads as "entry 1". An entry counts as at least 30 bytes long, which is why a range of 0 to
    // 0 still collides with a start of 29.
    struct Case {
        const char* what;
        std::vector<PlanEntry> entries;
        const char* context;  // nullptr: accepted
        const char* cause;
    } cases[] = {
        {"back to back, in any order of the directory",
         {{0, "b", 100, 200}, {1, "a", 0, 100}, {2, "c", 200, 231}},
         nullptr,
         nullptr},
        {"with gaps between them", {{0, "a", 0, 50}, {1, "b", 100, 200}}, nullptr, nullptr},
        {"two entries over one stream",
         {{0, "a", 0, 100}, {1, "b", 0, 100}},
         "b",
         "its data overlaps that of entry 1 (a)"},
        {"a header inside another entry's data",
         {{0, "outer", 0, 1000}, {1, "inner", 500, 600}, {2, "next", 1000, 1100}},
         "inner",
         "its data overlaps that of entry 1 (outer)"},
        {"data running into the next header",
         {{0, "a", 0, 101}, {1, "b", 100, 200}},
         "b",
         "its data overlaps that of entry 1 (a)"},
        {"a header inside a long entry seen before a short one",
         {{0, "long", 0, 5000}, {1, "short", 100, 150}, {2, "late", 4000, 4100}},
         "short",
         "its data overlaps that of entry 1 (long)"},
        {"an entry with no data still has its 30-byte header",
         {{0, "a", 0, 0}, {1, "b", 29, 80}},
         "b",
         "its data overlaps that of entry 1 (a)"},
        {"nameless entries are named by number",
         {{0, "", 0, 100}, {1, "", 50, 150}},
         "entry 2",
         "its data overlaps that of entry 1 ()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = PlanUnpack(c.entries, {});
        if (!c.context) {
            EXPECT_TRUE(plan) << plan.error().Message();
            continue;
        }
        ASSERT_FALSE(plan);
        // An overlap is reported as kArchive, where the name refusals give kBadData, so a caller
        // can tell a broken layout from an unacceptable name.
        EXPECT_EQ(plan.error().kind(), platform::Error::Kind::kArchive);
        EXPECT_EQ(plan.error().context(), c.context);
        EXPECT_EQ(plan.error().cause(), c.cause);
        PlanOptions namesOnly;
        namesOnly.checkLayout = false;
        // The same entries pass once the layout check is off, which proves that the refusal above
        // came from the offsets and not from the names.
        EXPECT_TRUE(PlanUnpack(c.entries, namesOnly));
    }
}

}  // namespace
