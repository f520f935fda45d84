// The manifest's reader on its own: each line as data, with no window, no box and
// no network (this program links the reader alone).
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <variant>

#include "manifest/manifestline.h"
#include "manifest/manifestlist.h"

namespace {

using manifest::IgnoredLine;
using manifest::NoticeLine;
using manifest::ReadLine;
using manifest::TooOldLine;
using manifest::VersionLine;

// Each row gives the line, the installed version and whether the line comes first in the manifest,
// since the same text can mean different things. "10100" against installed 10094 is a minimum when
// first, but an ordinary version line when not. A first line can still be a version line, as "905
// a.bin" shows.
TEST(ManifestReader, EachLineAsData) {
    struct Case {
        const char* line;
        int installed;
        bool first;
        manifest::Line want;
    };
    // In a VersionLine the first number is the one compared with the installed version and the
    // second is the number as written. 905 counts as 9050, so it is news to 9040 but ignored at
    // 9050. The name is found by spaces alone: a tab leaves it empty, and leading spaces make the
    // number itself come out as the name.
    const Case cases[] = {
        {"10050", 10094, true, IgnoredLine{}},
        {"10100", 10094, true, TooOldLine{10100}},
        {"  10100x junk", 10094, true, TooOldLine{10100}},
        {"10100", 10094, false, VersionLine{10100, 10100, "", ""}},
        {"1000", 20000, true, IgnoredLine{}},  // four characters: no minimum
        {"10095 data_ui_b.zip extra", 10094, false, VersionLine{10095, 10095, "data_ui_b.zip", ""}},
        {"905 a.bin", 9040, true, VersionLine{9050, 905, "a.bin", ""}},
        {"905 a.bin", 9050, false, IgnoredLine{}},
        {"10095\tx.bin", 10094, false, VersionLine{10095, 10095, "", ""}},
        {"  10095 x.bin", 10094, false, VersionLine{10095, 10095, "10095", ""}},
        {"40000 b.bin", 10094, false,
         VersionLine{40000, 40000, "", "version 40000 is outside 1..32767"}},
        {"99999999999999999999999 b.bin", 10094, false,
         VersionLine{INT_MAX, INT_MAX, "", "version 99999999999999999999 is outside 1..32767"}},
        {"hello world", 10094, false, IgnoredLine{}},
        {"NOTICE 1 1 http://c/", 10094, false, IgnoredLine{}},
    };
    for (const Case& c : cases) {
        const manifest::Line got = ReadLine(c.line, c.installed, c.first);
        // The kinds must match before the fields are read, because std::get on another alternative
        // throws. For an IgnoredLine this is the whole check.
        ASSERT_EQ(got.index(), c.want.index()) << c.line;
        if (const auto* old = std::get_if<TooOldLine>(&c.want)) {
            EXPECT_EQ(std::get<TooOldLine>(got).minimum, old->minimum) << c.line;
        } else if (const auto* want = std::get_if<VersionLine>(&c.want)) {
            const auto& v = std::get<VersionLine>(got);
            EXPECT_EQ(v.version, want->version) << c.line;
            EXPECT_EQ(v.written, want->written) << c.line;
            EXPECT_EQ(v.name, want->name) << c.line;
            EXPECT_EQ(v.invalid, want->invalid) << c.line;
        }
    }
}

// Read as "%s %d %d %s" reads it; the URL comes whole (the window cuts it to fit).
TEST(ManifestReader, NoticeFieldsAsRead) {
    // 1509 characters in all, so a reader with a fixed buffer of a kilobyte would show up here as
    // a cut URL.
    const std::string longUrl = "http://n/" + std::string(1500, 'u');
    struct Case {
        std::string line;
        std::optional<int> width, height;
        std::string url;
    } const cases[] = {
        {"notic 1 2 http://a/ more", 1, 2, "http://a/"},
        {"NOTIC\t-1\t+2\thttp://f/", -1, 2, "http://f/"},
        {"NOTIC 1 1url", 1, 1, "url"},
        {"NOTIC 7 http://e/", 7, std::nullopt, ""},
        {"NOTIC a b http://d/", std::nullopt, std::nullopt, ""},
        {"NOTIC 1 1", 1, 1, ""},
        {"NOTIC 1 1 " + longUrl, 1, 1, longUrl},
    };
    for (const Case& c : cases) {
        const manifest::Line got = ReadLine(c.line.c_str(), 10094, false);
        ASSERT_TRUE(std::holds_alternative<NoticeLine>(got)) << c.line;
        const auto& n = std::get<NoticeLine>(got);
        EXPECT_EQ(n.width, c.width) << c.line;
        EXPECT_EQ(n.height, c.height) << c.line;
        EXPECT_EQ(n.url, c.url) << c.line;
    }
}

// One list takes all the lines in turn, so each group of checks depends on what was taken before
// it.
TEST(ManifestReader, TheListTakesVersionLines) {
    manifest::FileList list;
    list.Take(VersionLine{10097, 10097, "", ""});
    list.Take(VersionLine{10095, 10095, "a.bin", ""});
    list.Take(VersionLine{9050, 905, "b.bin", ""});
    // The highest version wins, not the last one taken: 10095 and 9050 come after 10097 and don't
    // lower it. The line without a name raises the target but adds no file, hence two files from
    // three lines.
    EXPECT_EQ(list.nTargetVersion, 10097);
    ASSERT_EQ(list.nFileCount, 2);
    EXPECT_STREQ(list.szFileNames[1], "b.bin");
    EXPECT_EQ(list.nFileVersions[1], 905);  // as written
    EXPECT_EQ(list.bBadVersion, 0);

    // Invalid lines leave target and files as they were, even though 40000 and 50000 are above
    // 10097; they only set the flag and the reason.
    list.Take(VersionLine{40000, 40000, "", "version 40000 is outside 1..32767"});
    list.Take(VersionLine{50000, 50000, "", "version 50000 is outside 1..32767"});
    EXPECT_EQ(list.bBadVersion, 1);
    EXPECT_EQ(list.nTargetVersion, 10097);
    EXPECT_EQ(list.nFileCount, 2);
    EXPECT_EQ(list.invalidReason, "version 40000 is outside 1..32767");  // the first cause
}

// Here the number is returned as it stands, with 0 for no minimum and INT_MAX when the digits
// overflow an int.
TEST(ManifestReader, MinimumVersion) {
    EXPECT_EQ(manifest::MinimumVersion("1000"), 0);
    EXPECT_EQ(manifest::MinimumVersion(" 905 a.bin"), 905);  // no x10 rule
    EXPECT_EQ(manifest::MinimumVersion("garbage"), 0);
    EXPECT_EQ(manifest::MinimumVersion("99999999999999"), INT_MAX);
}

}  // namespace
