// The manifest: line splitting, CUpgrade::ParseLine, the notice layout and
// CheckForUpdates against a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "config/gameconfig.h"
#include "platform/fs.h"
#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "update/gethttp.h"
#include "update/launcherstate.h"
#include "update/upgrade.h"

namespace {

using testing_support::MessageBoxRecorder;
using testing_support::ScratchInstallDir;
using update_test::RecordingWindow;
using update_test::ServerProcess;

const char kTooOld[] =
    "\xB9\xF6\xC0\xFC\xC0\xCC \xB3\xCA\xB9\xAB \xBF\xC0\xB7\xA1\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF"
    "\xB4\xD9. \xC8\xA8\xC6\xE4\xC0\xCC\xC1\xF6\xBF\xA1\xBC\xAD \xBB\xF5\xB7\xCE \xB4\xD9\xBF\xEE"
    "\xB7\xCE\xB5\xE5 \xB9\xDE\xC0\xB8\xBD\xC3\xB1\xE2 \xB9\xD9\xB6\xF8\xB4\xCF\xB4\xD9.";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    ForEachManifestLine(text.data(), text.size(), [&](const char* line, int notFirst) {
        EXPECT_EQ(notFirst, out.empty() ? 0 : 1);
        out.push_back(line);
        return true;
    });
    return out;
}

TEST(ManifestLines, SplitLikeATextModeRead) {
    const std::string piece(1022, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"LF ends", "10050\n10095 a.zip\n", {"10050", "10095 a.zip"}},
        {"CR stays part of the line", "10050\r\n10095 a.zip\r\n", {"10050\r", "10095 a.zip\r"}},
        {"last line without LF", "10050\nlast", {"10050", "last"}},
        {"empty lines pass", "a\n\nb\n", {"a", "", "b"}},
        {"NUL ends the text", std::string("a\nb\0c\n", 6), {"a", "b"}},
        {"0x1A ends the text",
         "a\nb\x1A"
         "c\n",
         {"a", "b"}},
        {"empty text", "", {}},
        {"1022 characters and LF are one read", piece.substr(1) + "\nz", {piece.substr(1), "z"}},
        {"a longer line comes in pieces", piece + "bc\n", {piece, "bc"}},
        {"the LF of an exactly 1022-character line is a read of its own",
         piece + "\nz",
         {piece, "", "z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lines(c.text), c.lines) << c.what;
}

class ManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetGameConfig();
        g_bHasNotice = 0;
        g_szNoticeUrl[0] = '\0';
    }
    ScratchInstallDir dir;
    MessageBoxRecorder boxes;
    RecordingWindow window;
};

// The worked example, line by line, installed version 10094.
TEST_F(ManifestTest, WorkedExampleLineByLine) {
    CUpgrade up;
    up.nTargetVersion = 10094;
    struct Step {
        const char* line;
        int count, target;
    } steps[] = {
        {"10050", 0, 10094},
        {"10090 data_a.bin", 0, 10094},
        {"1009 x.bin", 0, 10094},
        {"10095 data_ui_b.zip", 1, 10095},
        {"10096 sound_c.wav extra", 2, 10096},
        {"10097", 2, 10097},
        {"999", 2, 10097},
        {"NOTIC 1 1 http://notice.example/page.htm", 2, 10097},
        {"hello world", 2, 10097},
    };
    int notFirst = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(up.ParseLine(s.line, 10094, notFirst, &window), 1) << s.line;
        EXPECT_EQ(up.nFileCount, s.count) << s.line;
        EXPECT_EQ(up.nTargetVersion, s.target) << s.line;
        notFirst = 1;
    }
    EXPECT_STREQ(up.szFileNames[0], "data_ui_b.zip");
    EXPECT_EQ(up.nFileVersions[0], 10095);
    EXPECT_STREQ(up.szFileNames[1], "sound_c.wav");
    EXPECT_EQ(up.nFileVersions[1], 10096);
    // Entries past the count stay zero: the worker looks at the one after the last.
    EXPECT_STREQ(up.szFileNames[2], "");
    EXPECT_EQ(up.nFileVersions[2], 0);
    EXPECT_EQ(g_bHasNotice, 1);
    EXPECT_STREQ(g_szNoticeUrl, "http://notice.example/page.htm");
    EXPECT_TRUE(boxes.boxes().empty());

    // Had the first line been 10100, the installation would be too old.
    CUpgrade old;
    EXPECT_EQ(old.ParseLine("10100", 10094, 0, &window), 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, kTooOld);
    EXPECT_EQ(boxes.boxes()[0].title, "Error");
    EXPECT_EQ(boxes.boxes()[0].flags, 0u);  // a plain OK box, not system-modal
}

// Whole manifests through the line rule, as CheckForUpdates feeds them.
TEST_F(ManifestTest, EdgeCases) {
    struct Case {
        const char* what;
        int installed;
        std::string text;
        bool goOn;
        int count, target;
        const char* name0;
        int version0;
    } cases[] = {
        {"4-character first line skips the minimum check", 500, "1000\n10095 a.bin\n", true, 1,
         10095, "a.bin", 10095},
        {"the same line with CR LF has 5 characters", 500, "1000\r\n10095 a.bin\r\n", false, 0, 500,
         "", 0},
        {"CR LF lines give the names without CR", 10094, "10050\r\n10095 a.bin\r\n", true, 1, 10095,
         "a.bin", 10095},
        {"first line below 1000 is also a version line", 9040, "905 a.bin\n", true, 1, 9050,
         "a.bin", 905},
        {"installed 900 read as 9000", 9000, "08000\n905 file.bin\n", true, 1, 9050, "file.bin",
         905},
        {"version line without a file raises the target", 10094, "10050\n10097\n", true, 0, 10097,
         "", 0},
        {"two spaces before the name", 10094, "10050\n10095  two.bin\n", true, 1, 10095, "two.bin",
         10095},
        {"a tab after a space", 10094, "10050\n10095 \tx.bin\n", true, 1, 10095, "x.bin", 10095},
        {"a tab alone lists nothing", 10094, "10050\n10095\tx.bin\n", true, 0, 10095, "", 0},
        {"leading spaces list the version itself", 10094, "10050\n  10095 x.bin\n", true, 1, 10095,
         "10095", 10095},
        {"NUL ends the manifest", 10094, std::string("10050\n10095 a\0\n10096 b\n", 22), true, 1,
         10095, "a", 10095},
        {"0x1A ends the manifest", 10094,
         "10050\n10095 a\n\x1A"
         "10096 b\n",
         true, 1, 10095, "a", 10095},
        {"newer than every line", 20000, "10050\n10095 a\n", true, 0, 20000, "", 0},
        {"first line not a number", 10094, "garbage here\n10095 a\n", true, 1, 10095, "a", 10095},
    };
    for (const auto& c : cases) {
        CUpgrade up;
        up.nTargetVersion = c.installed;
        bool goOn =
            ForEachManifestLine(c.text.data(), c.text.size(), [&](const char* line, int notFirst) {
                return up.ParseLine(line, c.installed, notFirst, nullptr) != 0;
            });
        EXPECT_EQ(goOn, c.goOn) << c.what;
        EXPECT_EQ(up.nFileCount, c.count) << c.what;
        EXPECT_EQ(up.nTargetVersion, c.target) << c.what;
        EXPECT_STREQ(up.szFileNames[0], c.name0) << c.what;
        EXPECT_EQ(up.nFileVersions[0], c.version0) << c.what;
        EXPECT_EQ(up.bOverflow, 0) << c.what;
    }
}

TEST_F(ManifestTest, NoticeLines) {
    struct Case {
        const char* line;
        int hasNotice;
        const char* url;
    } cases[] = {
        {"notic 1 1 http://a/", 1, "http://a/"},
        {"NOTIC 0 0 http://b/ more words", 1, "http://b/"},
        {"NOTICE 1 1 http://c/", 0, ""},
        {"NOTIC a b http://d/", 1, ""},
        {"NOTIC 1 http://e/", 1, ""},
    };
    for (const auto& c : cases) {
        g_bHasNotice = 0;
        g_szNoticeUrl[0] = '\0';
        CUpgrade up;
        EXPECT_EQ(up.ParseLine(c.line, 10094, 1, nullptr), 1);
        EXPECT_EQ(g_bHasNotice, c.hasNotice) << c.line;
        EXPECT_STREQ(g_szNoticeUrl, c.url) << c.line;
        EXPECT_EQ(up.nFileCount, 0);
    }
    // A second NOTIC line replaces the URL only when it has one.
    CUpgrade up;
    up.ParseLine("NOTIC 1 1 http://first/", 10094, 1, nullptr);
    up.ParseLine("NOTIC x", 10094, 1, nullptr);
    EXPECT_STREQ(g_szNoticeUrl, "http://first/");
    up.ParseLine("NOTIC 5 5 http://second/", 10094, 1, nullptr);
    EXPECT_STREQ(g_szNoticeUrl, "http://second/");
}

TEST_F(ManifestTest, NoticeLayoutRectangles) {
    CUpgrade up;
    up.ParseLine("NOTIC 1 1 http://n/", 10094, 1, &window);
    const std::vector<std::string> expected = {
        "setpos 1003 15 398 98 56 0x4",      // Start
        "setpos 1001 125 429 314 8 0x40",    // total bar, shown, on top
        "setpos 1007 125 444 314 8 0x40",    // file bar, shown, on top
        "setpos 1006 453 398 150 1000 0x4",  // language combo
        "setpos 1004 453 428 71 26 0x4",     // Config
        "setpos 2 532 428 71 26 0x4",        // Close
        "browser noborder",
        "browser move 6 15 602 373",
        "setpos 0 0 0 614 467 0x42",  // the window: size kept, shown
    };
    EXPECT_EQ(window.Calls(), expected);
    EXPECT_EQ(g_nNoticeWidth, 602);
    EXPECT_EQ(g_nNoticeHeight, 373);
    EXPECT_EQ(g_nStatusX, 125);
    EXPECT_EQ(g_nStatusY, 405);
}

TEST_F(ManifestTest, NamesThatDoNotFitMarkTheListInsteadOfBeingCut) {
    CUpgrade up;
    const std::string n63(63, 'n');
    up.ParseLine(("10095 " + n63).c_str(), 10094, 1, nullptr);
    EXPECT_EQ(up.nFileCount, 1);
    EXPECT_EQ(up.szFileNames[0], n63);
    EXPECT_EQ(up.bOverflow, 0);
    up.ParseLine(("10096 " + n63 + "x").c_str(), 10094, 1, nullptr);
    EXPECT_EQ(up.nFileCount, 1);
    EXPECT_EQ(up.bOverflow, 1);

    CUpgrade full;
    for (int i = 0; i < kMaxUpgradeFiles; ++i)
        full.AddFile("f", 10095);
    EXPECT_EQ(full.bOverflow, 0);
    full.AddFile("g", 10096);
    EXPECT_EQ(full.nFileCount, kMaxUpgradeFiles);
    EXPECT_EQ(full.bOverflow, 1);
    full.Reset();
    EXPECT_EQ(full.nFileCount, 0);
    EXPECT_EQ(full.bOverflow, 0);
    EXPECT_STREQ(full.szFileNames[0], "");
}

TEST_F(ManifestTest, FetchUrlToBufferTakesOnlyAWholeBodyOfASuccessfulResponse) {
    ServerProcess fault("fault");
    char buf[16];
    std::memset(buf, 'Q', sizeof buf);
    // A port nothing listens on: take the server's and stop using it.
    std::string dead;
    {
        ServerProcess gone("fault");
        dead = gone.Url("/x");
    }
    EXPECT_EQ(FetchUrlToBuffer(dead.c_str(), buf, 8), 0);
    EXPECT_EQ(std::string(buf, 16), std::string(16, 'Q'));
    // Error pages and bodies that break off are failures; the buffer stays as it was.
    const char* failures[] = {
        "/x?len=5&status=404", "/x?len=5&status=500", "/x?len=0&status=404",
        "/x?len=100&drop=4",                           // short of its Content-Length
        "/x?len=100&drop=0",                           // headers only
        "/x?len=5&status=304", "/x?len=5&status=300",  // a redirect that leads nowhere
    };
    for (const char* path : failures) {
        std::memset(buf, 'Q', sizeof buf);
        EXPECT_EQ(FetchUrlToBuffer(fault.Url(path).c_str(), buf, 8), 0) << path;
        EXPECT_EQ(std::string(buf, 16), std::string(16, 'Q')) << path;
    }
    // A redirect followed to a page is that page.
    const std::string target = fault.Url("/y?len=6");
    EXPECT_EQ(FetchUrlToBuffer(fault.Url("/x?status=302&location=" + target).c_str(), buf, 8), 1);
    EXPECT_EQ(std::string(buf, 7), update_test::Pattern(6) + '\0');
    // Only `capacity` bytes are taken, and that cut is no failure.
    EXPECT_EQ(FetchUrlToBuffer(fault.Url("/x?len=100000").c_str(), buf, 8), 1);
    EXPECT_EQ(std::string(buf, 9), update_test::Pattern(8) + '\0');
    EXPECT_EQ(FetchUrlToBuffer(fault.Url("/x?len=9").c_str(), buf, 8), 1);
    EXPECT_EQ(std::string(buf, 9), update_test::Pattern(8) + '\0');
    // A body that breaks off after the part that is used still gives that part.
    EXPECT_EQ(FetchUrlToBuffer(fault.Url("/x?len=100&drop=50").c_str(), buf, 8), 1);
    EXPECT_EQ(std::string(buf, 9), update_test::Pattern(8) + '\0');
    // Nor is there any waiting for the rest once the buffer is full (the server
    // holds it back for 20 s).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchUrlToBuffer(fault.Url("/x?len=100&stall=8").c_str(), buf, 8), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(std::string(buf, 9), update_test::Pattern(8) + '\0');
}

// The manifest is fetched by the same rules as the files: https verified, and never
// redirected from https to plain http.
TEST_F(ManifestTest, HttpsManifestIsVerifiedAndStaysOnHttps) {
    ServerProcess tls("tls-fault");
    ServerProcess plain("fault");
    char buf[16];
    SetHttpCaFile(tls.CaFile());
    EXPECT_EQ(FetchUrlToBuffer(tls.Url("/x?len=6").c_str(), buf, 8), 1);
    EXPECT_EQ(std::string(buf, 7), update_test::Pattern(6) + '\0');
    const std::string down = tls.Url("/x?status=302&location=" + plain.Url("/y?len=6"));
    EXPECT_EQ(FetchUrlToBuffer(down.c_str(), buf, 8), 0);
    EXPECT_TRUE(plain.Requests().empty());
    SetHttpCaFile("");
    EXPECT_EQ(FetchUrlToBuffer(tls.Url("/x?len=6").c_str(), buf, 8), 0);
}

class CheckForUpdatesTest : public ManifestTest {
  protected:
    void Serve(const std::string& manifest) {
        dir.Write("srv/update1.htm", manifest);
        server = std::make_unique<ServerProcess>("nginx", dir.File("srv"));
        std::snprintf(GameConfig.szBaseUrl, kTextSize, "%s", server->Url("/").c_str());
        std::snprintf(GameConfig.szManifestUrl, kTextSize, "%supdate1.htm", GameConfig.szBaseUrl);
        GameConfig.nVersion = 10094;
        for (int i = 0; i < 16; ++i)
            GameConfig.cfgRecord.field[i] = static_cast<int16_t>(i + 100);
        upgrade.Reset();
        upgrade.nTargetVersion = GameConfig.nVersion;
    }
    std::unique_ptr<ServerProcess> server;
    CUpgrade upgrade;
};

TEST_F(CheckForUpdatesTest, BuildsTheListWritesConfigBinAndRemovesLeftovers) {
    Serve("10050\n10095 data_ui_b.zip\n10096 sound_c.wav\n10097\nNOTIC 1 1 http://n/\n");
    dir.Write("temp.TXT", "old");
    dir.Write("config.txt", "old");
    dir.Write("Update.dat", "old");
    dir.Write("Config.bin", std::string(32, '\x7f'));
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 1);
    EXPECT_EQ(upgrade.nFileCount, 2);
    EXPECT_EQ(upgrade.nTargetVersion, 10097);
    EXPECT_EQ(g_bHasNotice, 1);
    EXPECT_FALSE(dir.Exists("temp.TXT"));
    EXPECT_FALSE(dir.Exists("config.txt"));
    EXPECT_FALSE(dir.Exists("Update.dat"));
    std::string bin = dir.Read("Config.bin");
    ASSERT_EQ(bin.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(bin[0]) | static_cast<unsigned char>(bin[1]) << 8, 10094);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(static_cast<unsigned char>(bin[2 * i]), 100 + i);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(CheckForUpdatesTest, AByteOrderMarkDoesNotHideTheFirstLine) {
    Serve(
        "\xEF\xBB\xBF"
        "10100\r\n10101 a.bin\r\n");
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 0);  // too old, as without the mark
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Error");

    // A first line that lists a file keeps it.
    Serve(
        "\xEF\xBB\xBF"
        "905 a.bin\n906 b.bin\n");
    GameConfig.nVersion = upgrade.nTargetVersion = 9040;
    EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr), 1);
    ASSERT_EQ(upgrade.nFileCount, 2);
    EXPECT_STREQ(upgrade.szFileNames[0], "a.bin");
}

TEST_F(CheckForUpdatesTest, UsesOnlyTheFirst8192Bytes) {
    // A line of 8180 characters, then one that the cut after byte 8192 halves.
    Serve("10050\n" + std::string(8174, 'x') + "\n10095 data_cut_name.bin\n10096 later.bin\n");
    EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr), 1);
    ASSERT_EQ(upgrade.nFileCount, 1);
    EXPECT_STREQ(upgrade.szFileNames[0], "data_");
    EXPECT_EQ(upgrade.nTargetVersion, 10095);
}

TEST_F(CheckForUpdatesTest, Failures) {
    // Too old: the dialog is ended and no worker may start.
    Serve("10100\n10101 a.bin\n");
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 0);
    EXPECT_EQ(window.endResult, 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Error");

    // A name too long for the list refuses the manifest rather than fetch a cut name.
    Serve("10050\n10095 " + std::string(70, 'n') + "\n");
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 0);
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[1].text, "Invalid patch list.(update1.htm)");
    EXPECT_EQ(boxes.boxes()[1].title, "ORV Launcher");
    EXPECT_EQ(boxes.boxes()[1].flags, 0x1000u);

    // No server: nothing is written.
    std::snprintf(GameConfig.szManifestUrl, kTextSize, "http://127.0.0.1:1/update1.htm");
    dir.Write("Config.bin", "keep");
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 0);
    ASSERT_EQ(boxes.boxes().size(), 3u);
    EXPECT_EQ(boxes.boxes()[2].text, "Can't connect to download server.");
    EXPECT_EQ(boxes.boxes()[2].flags, 0x1000u);
    EXPECT_EQ(dir.Read("Config.bin"), "keep");
}

TEST_F(CheckForUpdatesTest, ConfigBinThatCannotBeWrittenStopsTheUpdate) {
    Serve("10050\n10095 a.bin\n");
    dir.Write("Config.bin", "keep");
    platform::SetAtomicWriteFailureAfter(0);
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 0);
    platform::SetAtomicWriteFailureAfter(-1);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Can't save patch information.(Config.bin)");
    EXPECT_EQ(boxes.boxes()[0].flags, 0x1000u);
    EXPECT_EQ(dir.Read("Config.bin"), "keep");
    EXPECT_EQ(upgrade.nFileCount, 0);
}

// An error page or a manifest that breaks off stops the update like an unreachable
// server: no version written, no list, no worker.
TEST_F(CheckForUpdatesTest, AnErrorPageOrABrokenBodyIsAFailedFetch) {
    Serve("10050\n10095 a.bin\n");
    ServerProcess fault("fault");
    const std::string failures[] = {
        GameConfig.szBaseUrl + std::string("missing.htm"),  // nginx's 404 page
        fault.Url("/update1.htm?len=300&status=404"),
        fault.Url("/update1.htm?len=300&status=500"),
        fault.Url("/update1.htm?len=300&drop=120"),
    };
    int n = 0;
    for (const std::string& url : failures) {
        std::snprintf(GameConfig.szManifestUrl, kTextSize, "%s", url.c_str());
        dir.Write("Config.bin", "keep");
        upgrade.Reset();
        upgrade.nTargetVersion = GameConfig.nVersion;
        EXPECT_EQ(CheckForUpdates(upgrade, &window, &window), 0) << url;
        ASSERT_EQ(boxes.boxes().size(), static_cast<size_t>(++n)) << url;
        EXPECT_EQ(boxes.boxes().back().text, "Can't connect to download server.");
        EXPECT_EQ(boxes.boxes().back().title, "ORV Launcher");
        EXPECT_EQ(boxes.boxes().back().flags, 0x1000u);
        EXPECT_EQ(dir.Read("Config.bin"), "keep") << url;
        EXPECT_EQ(window.endResult, -1) << url;
    }
}

// Past 8192 bytes the body is cut, not refused, however it continues.
TEST_F(CheckForUpdatesTest, ALongBodyIsCutAndParsedEvenIfItBreaksOffLater) {
    Serve("");
    ServerProcess fault("fault");
    // 8180 characters, then a line that the cut after byte 8192 halves; the rest
    // of the body is '#'.
    dir.Write("body.txt", "10050\n" + std::string(8174, 'x') + "\n10095 data_cut_name.bin\n");
    for (const char* q : {"len=8193", "len=20000", "len=20000&drop=9000"}) {
        std::snprintf(
            GameConfig.szManifestUrl, kTextSize, "%s",
            fault.Url("/update1.htm?" + std::string(q) + "&src=" + dir.File("body.txt")).c_str());
        upgrade.Reset();
        upgrade.nTargetVersion = GameConfig.nVersion;
        EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr), 1) << q;
        ASSERT_EQ(upgrade.nFileCount, 1) << q;
        EXPECT_STREQ(upgrade.szFileNames[0], "data_") << q;
        EXPECT_EQ(upgrade.nTargetVersion, 10095) << q;
    }
    EXPECT_TRUE(boxes.boxes().empty());
}

}  // namespace
