// The manifest: line splitting, CUpgrade::ParseLine, the notice layout and
// CheckForUpdates against a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "config/gameconfig.h"
#include "manifest/manifesttext.h"
#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/support/testsupport.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "transfer/httpoptions.h"
#include "update/launcherstate.h"
#include "update/manifestfetch.h"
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
    manifest::ForEachManifestLine(text.data(), text.size(), [&](const char* line, int notFirst) {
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
        saved = transfer::GetHttpLimits();
    }
    void TearDown() override { transfer::SetHttpLimits(saved); }
    // Limits a test can wait for: below 1 KB/s for 2 s, or 3 s in all.
    static void ShortLimits() {
        transfer::HttpLimits limits;
        limits.lowSpeedSeconds = 2;
        limits.manifestSeconds = 3;
        transfer::SetHttpLimits(limits);
    }
    transfer::HttpLimits saved;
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

    // Had the first line been higher, the installation would be too old: the design's
    // text, then both versions and the way out in English.
    const struct {
        const char* line;
        int installed;
        const char* versions;
    } tooOld[] = {
        {"10100", 10094, "version 10.094; the update server patches version 10.100"},
        {"20000 a.bin", 9990, "version 9.990; the update server patches version 20.000"},
    };
    for (const auto& c : tooOld) {
        MessageBoxRecorder oldBoxes;
        CUpgrade old;
        EXPECT_EQ(old.ParseLine(c.line, c.installed, 0, &window), 0) << c.line;
        ASSERT_EQ(oldBoxes.boxes().size(), 1u) << c.line;
        EXPECT_EQ(oldBoxes.boxes()[0].text,
                  std::string(kTooOld) + "\nThis installation is " + c.versions +
                      " and later. Download the game again from its home page and install it "
                      "anew.");
        EXPECT_EQ(oldBoxes.boxes()[0].title, "Error");
        EXPECT_EQ(oldBoxes.boxes()[0].flags, 0u);  // a plain OK box, not system-modal
    }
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
        bool goOn = manifest::ForEachManifestLine(
            c.text.data(), c.text.size(), [&](const char* line, int notFirst) {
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
        // Read as "%s %d %d %s" reads it.
        {"NOTIC\t-1\t+2\thttp://f/", 1, "http://f/"},
        {"NOTIC 1 1url", 1, "url"},
        {"NOTIC 1 1", 1, ""},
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
    EXPECT_NE(FetchManifest(dead).error().Message().find("Couldn't connect"), std::string::npos)
        << FetchManifest(dead).error().Message();

    // What is no manifest fails, with why; the buffer stays as it was.
    ShortLimits();
    struct Failure {
        const char* what;
        std::string path;
        std::string reason;  // in the error's message
    } const failures[] = {
        {"404", "/x?len=5&status=404", "the server answered with HTTP status 404"},
        {"500", "/x?len=5&status=500", "HTTP status 500"},
        {"404 without a body", "/x?len=0&status=404", "HTTP status 404"},
        {"short of its Content-Length", "/x?len=100&drop=4",
         "transfer closed with 96 bytes remaining to read"},
        {"headers only", "/x?len=100&drop=0", "transfer closed with 100 bytes remaining"},
        {"304", "/x?len=5&status=304", "HTTP status 304"},
        {"a redirect that leads nowhere", "/x?len=5&status=300", "HTTP status 300"},
        {"an HTML page", "/x?body=%3C!DOCTYPE%20html%3E%3Chtml%3E",
         "the server sent an HTML page, not the manifest"},
        {"HTML after a byte-order mark and blank lines", "/x?body=%EF%BB%BF%20%0D%0A%09%3Chtml%3E",
         "HTML page"},
        {"HTML cut by the capacity", "/x?body=%3Chtml%3E%3Cbody%3E", "HTML page"},
        {"a gzip-encoded manifest", "/x?len=100&encoding=gzip",
         "the server sent the body gzip-encoded, which nothing asked for"},
        {"a br-encoded manifest", "/x?len=100&encoding=br", "br-encoded"},
        {"a manifest under a transfer coding", "/x?len=100&te=gzip", "gzip-encoded"},
    };
    for (const Failure& f : failures) {
        std::memset(buf, 'Q', sizeof buf);
        EXPECT_EQ(FetchUrlToBuffer(fault.Url(f.path).c_str(), buf, 8), 0) << f.what;
        EXPECT_EQ(std::string(buf, 16), std::string(16, 'Q')) << f.what;
        platform::Expected<update::FetchedManifest> got = FetchManifest(fault.Url(f.path), 8);
        if (got) {
            ADD_FAILURE() << f.what << ": taken as a manifest";
            continue;
        }
        EXPECT_NE(got.error().Message().find(f.reason), std::string::npos)
            << f.what << ": " << got.error().Message();
    }

    // A trickle below 1 KB/s fails once it has lasted the limit's time.
    platform::Expected<update::FetchedManifest> trickle =
        FetchManifest(fault.Url("/x?len=4000&chunk=100&delay_ms=200"));
    ASSERT_FALSE(trickle);
    EXPECT_NE(trickle.error().Message().find(
                  "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds"),
              std::string::npos)
        << trickle.error().Message();
    // Whatever the speed limit lets through, the whole fetch is bounded (the window
    // waits for it at start-up): here 20 bytes/s that would take 15 s.
    transfer::HttpLimits limits;
    limits.lowSpeedBytesPerSecond = 1;
    limits.manifestSeconds = 2;
    transfer::SetHttpLimits(limits);
    platform::Expected<update::FetchedManifest> slow =
        FetchManifest(fault.Url("/x?len=300&chunk=10&delay_ms=500"));
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().Message().find("Operation timed out after"), std::string::npos)
        << slow.error().Message();
    ShortLimits();

    // Text that only contains '<' later, or an identity encoding, is a manifest.
    EXPECT_EQ(FetchManifest(fault.Url("/x?body=10050%0A%3Chtml%3E")).value().text, "10050\n<html>");
    EXPECT_EQ(FetchManifest(fault.Url("/x?len=6&encoding=identity")).value().text,
              update_test::Pattern(6));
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

// The manifest's request as the server sees it: a plain GET under the agent name
// "MS", which asks for no encoding and no range and, unlike the files, no reload.
TEST_F(ManifestTest, RequestHead) {
    ServerProcess fault("fault");
    ASSERT_TRUE(FetchManifest(fault.Url("/dir/update1.htm?len=10")));
    const std::vector<std::string> heads = fault.RequestHeads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(update_test::NormalizedHead(heads[0]),
              update_test::NormalizedHead("GET /dir/update1.htm?len=10 HTTP/1.1\r\n"
                                          "Host: 127.0.0.1:" +
                                          std::to_string(fault.port()) +
                                          "\r\n"
                                          "User-Agent: MS\r\n"
                                          "Accept: */*\r\n"
                                          "\r\n"));
}

// The manifest is fetched by the same rules as the files: https verified, and never
// redirected from https to plain http.
TEST_F(ManifestTest, HttpsManifestIsVerifiedAndStaysOnHttps) {
    ServerProcess tls("tls-fault");
    ServerProcess plain("fault");
    char buf[16];
    transfer::SetHttpCaFile(tls.CaFile());
    EXPECT_EQ(FetchUrlToBuffer(tls.Url("/x?len=6").c_str(), buf, 8), 1);
    EXPECT_EQ(std::string(buf, 7), update_test::Pattern(6) + '\0');
    const std::string down = tls.Url("/x?status=302&location=" + plain.Url("/y?len=6"));
    EXPECT_EQ(FetchUrlToBuffer(down.c_str(), buf, 8), 0);
    EXPECT_TRUE(plain.Requests().empty());
    // Told as the redirect it refused, not as the redirect's status.
    const auto refused = FetchManifest(down);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "the redirect to " + plain.Url("/y?len=6") +
                                             " was refused: an https address is only ever "
                                             "redirected to https");
    transfer::SetHttpCaFile("");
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

// A manifest cut after 8192 bytes could record a version without its file: one of
// 8192 bytes is read, one longer refused.
TEST_F(CheckForUpdatesTest, AManifestOver8192BytesIsRefused) {
    std::string full = "10050\n" + std::string(8100, 'x') + "\n10095 a.bin\n";
    full += std::string(8192 - full.size(), '#');
    Serve(full);
    EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr), 1);
    ASSERT_EQ(upgrade.nFileCount, 1);
    EXPECT_STREQ(upgrade.szFileNames[0], "a.bin");

    // Byte 8193 in the middle of a name.
    Serve("10050\n" + std::string(8174, 'x') + "\n10095 data_cut_name.bin\n10096 later.bin\n");
    platform::Error reason;
    EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr, &reason), 0);
    EXPECT_EQ(upgrade.nFileCount, 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text,
              "Invalid patch list.(update1.htm)\nupdate1.htm is more than 8192 bytes");
    EXPECT_EQ(reason.Message(), "update1.htm is more than 8192 bytes");
}

// CR-only line ends would read as one line; a CR before the LF, or before nothing
// but white space, stays part of its line as it always did.
TEST(ManifestText, OnlyLinesThatALoneCrEndsAreRefused) {
    struct Case {
        const char* what;
        std::string text;
        const char* refusal;  // nullptr: accepted
    } const cases[] = {
        {"LF", "10050\n10095 a.txt\n", nullptr},
        {"CR LF", "10050\r\n10095 a.txt\r\n", nullptr},
        {"CR CR LF", "10050\r\r\n10095 a.txt\r\r\n", nullptr},
        {"a CR before trailing blanks", "10050\n10095 a.txt\r \t\n", nullptr},
        {"a CR as the last byte", "10050\n10095 a.txt\r", nullptr},
        {"a CR past the end of the text", std::string("10050\n\0\r10095 a.txt\n", 20), nullptr},
        {"CR-only line ends", "10050\r10095 a.txt\r10096 b.txt\r",
         "update1.htm line 1: a CR without an LF ends a line there"},
        {"one CR-only line end among LFs", "10050\n10095 a.txt\n10096\rb.txt\n",
         "update1.htm line 3: a CR without an LF ends a line there"},
        {"a lone CR after blanks", "10050\n10095 a.txt \r 10096 b.txt\n",
         "update1.htm line 2: a CR without an LF ends a line there"},
        {"8193 bytes", std::string(8193, '#'), "update1.htm is more than 8192 bytes"},
    };
    for (const Case& c : cases) {
        const platform::Status checked = manifest::CheckManifestText(c.text);
        if (!c.refusal) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().Message();
            continue;
        }
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error().kind(), platform::Error::Kind::kBadData) << c.what;
        EXPECT_EQ(checked.error().Message().rfind(c.refusal, 0), 0u)
            << c.what << ": " << checked.error().Message();
    }
    EXPECT_TRUE(manifest::CheckManifestText(std::string(8192, '#')));
}

TEST_F(CheckForUpdatesTest, Failures) {
    platform::Error reason;
    // Too old: the dialog is ended and no worker may start.
    Serve("10100\n10101 a.bin\n");
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window, &reason), 0);
    EXPECT_EQ(window.endResult, 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Error");
    EXPECT_EQ(reason.Message(),
              "the installation (version 10094) is older than the manifest's minimum");

    // A name too long for the list refuses the manifest rather than fetch a cut name.
    Serve("10050\n10095 " + std::string(70, 'n') + "\n");
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window, &reason), 0);
    // The design's text, and under it why, with the line.
    const std::string why =
        "line 2: a file name longer than 63 characters: " + std::string(40, 'n') + "...";
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[1].text, "Invalid patch list.(update1.htm)\n" + why);
    EXPECT_EQ(boxes.boxes()[1].title, "ORV Launcher");
    EXPECT_EQ(boxes.boxes()[1].flags, 0x1000u);
    EXPECT_EQ(reason.Message(), why);

    // No server: nothing is written, and the window offers to try again.
    std::snprintf(GameConfig.szManifestUrl, kTextSize, "http://127.0.0.1:1/update1.htm");
    dir.Write("Config.bin", "keep");
    window.Clear();
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window, &reason), 0);
    EXPECT_EQ(boxes.boxes().size(), 2u);
    const auto offered = window.CallsStartingWith("box");
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].rfind("box ORV Launcher | Can't connect to download server.\n", 0), 0u)
        << offered[0];
    EXPECT_NE(offered[0].find("| 0x1005"), std::string::npos) << offered[0];
    EXPECT_EQ(dir.Read("Config.bin"), "keep");
    EXPECT_EQ(reason.kind(), platform::Error::Kind::kNetwork);
    EXPECT_NE(reason.Message().find("Couldn't connect to server"), std::string::npos)
        << reason.Message();
}

TEST_F(CheckForUpdatesTest, ConfigBinThatCannotBeWrittenStopsTheUpdate) {
    Serve("10050\n10095 a.bin\n");
    dir.Write("Config.bin", "keep");
    platform::SetSyncFailureForTest(true);
    platform::Error reason;
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window, &reason), 0);
    platform::SetSyncFailureForTest(false);
    EXPECT_NE(reason.Message().find("Config.bin"), std::string::npos) << reason.Message();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text,
              "Can't save patch information.(Config.bin)\n" + ReasonLine(reason));
    EXPECT_EQ(boxes.boxes()[0].flags, 0x1000u);
    EXPECT_EQ(dir.Read("Config.bin"), "keep");
    EXPECT_EQ(upgrade.nFileCount, 0);
}

// A write that finds no space says so, with its reason: the free space here is
// plenty, as when a file system runs out of inodes, not of bytes.
TEST_F(CheckForUpdatesTest, ConfigBinWriteThatFindsNoSpaceSaysSo) {
    Serve("10050\n10095 a.bin\n");
    dir.Write("Config.bin", "keep");
    platform::SetAtomicWriteFailureAfter(0);
    platform::Error reason;
    EXPECT_EQ(CheckForUpdates(upgrade, &window, &window, &reason), 0);
    platform::SetAtomicWriteFailureAfter(-1);
    EXPECT_TRUE(reason.IsNoSpace()) << reason.Message();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text,
              "Not enough disk space.\nwriting Config.bin: No space left on device");
    EXPECT_EQ(dir.Read("Config.bin"), "keep");
    EXPECT_EQ(upgrade.nFileCount, 0);
}

// The fault server's URL whose body is `text`.
std::string BodyUrl(const ServerProcess& server, const std::string& text) {
    std::string q;
    for (unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        q += hex;
    }
    return server.Url("/update1.htm?body=" + q);
}

// What is no manifest stops the update like an unreachable server: no version
// written, no list, no worker; the caller learns why.
TEST_F(CheckForUpdatesTest, WhatIsNoManifestIsAFailedFetch) {
    Serve("10050\n10095 a.bin\n");
    ServerProcess fault("fault");
    ShortLimits();
    struct Case {
        const char* what;
        std::string url;
        std::string reason;
    } const cases[] = {
        {"nginx's 404 page", GameConfig.szBaseUrl + std::string("missing.htm"), "HTTP status 404"},
        {"404", fault.Url("/update1.htm?len=300&status=404"), "HTTP status 404"},
        {"500", fault.Url("/update1.htm?len=300&status=500"), "HTTP status 500"},
        {"a body that breaks off", fault.Url("/update1.htm?len=300&drop=120"),
         "transfer closed with 180 bytes remaining to read"},
        {"a captive portal's page",
         BodyUrl(fault, "\r\n  <!DOCTYPE html>\n<html><body>Log in</body></html>\n"),
         "the server sent an HTML page, not the manifest"},
        {"a gzip-encoded manifest",
         fault.Url("/update1.htm?encoding=gzip&body=10050%0A10095%20a.bin%0A"),
         "the server sent the body gzip-encoded, which nothing asked for"},
        {"a manifest trickled at 10 bytes/s",
         fault.Url("/update1.htm?len=300&chunk=5&delay_ms=500"), "Operation too slow"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::snprintf(GameConfig.szManifestUrl, kTextSize, "%s", c.url.c_str());
        dir.Write("Config.bin", "keep");
        upgrade.Reset();
        upgrade.nTargetVersion = GameConfig.nVersion;
        platform::Error reason;
        EXPECT_EQ(CheckForUpdates(upgrade, &window, &window, &reason), 0) << c.what;
        // The window's box: the design's text, why under it, and Retry beside Close.
        const auto offered = window.CallsStartingWith("box");
        ASSERT_EQ(offered.size(), static_cast<size_t>(++n)) << c.what;
        EXPECT_EQ(offered.back(), "box ORV Launcher | Can't connect to download server.\n" +
                                      ReasonLine(reason) + " | 0x1005")
            << c.what;
        EXPECT_EQ(dir.Read("Config.bin"), "keep") << c.what;
        EXPECT_EQ(window.endResult, -1) << c.what;
        EXPECT_NE(reason.Message().find(c.reason), std::string::npos)
            << c.what << ": " << reason.Message();
    }
}

// Config.bin keeps a version in 16 bits: a listed version outside 1..32767 would be
// recorded cut (40000 as -25536) and reported as success, and every later run would
// tell the player to reinstall. Such a list is refused before anything is fetched.
// Lines at or below the installed version are never used and stay harmless; the
// first line's minimum is compared in full and records nothing.
TEST_F(CheckForUpdatesTest, VersionsThatDoNotFitConfigBinRefuseTheList) {
    ServerProcess fault("fault");
    const std::string invalid = "Invalid patch list.(update1.htm)";
    struct Case {
        const char* what;
        int installed;
        std::string manifest;
        int result;
        std::string box;     // "" : none
        std::string reason;  // "" : none
    } const cases[] = {
        {"a listed file above 32767", 10094, "10050\n10095 a.bin\n40000 b.bin\n", 0, invalid,
         "line 3: version 40000 is outside 1..32767"},
        {"a version line without a file", 10094, "10050\n32768\n", 0, invalid,
         "version 32768 is outside"},
        {"a number past 32 bits", 10094, "10050\n99999999999 a.bin\n", 0, invalid,
         "version 99999999999 is outside"},
        {"0 above a damaged installation", -50, "0\n00000 a.bin\n", 0, invalid,
         "version 00000 is outside"},
        {"32767 fits", 10094, "10050\n32767 a.bin\n", 1, "", ""},
        {"a first line of zeros is no minimum and lists nothing", 10094, "00000\n10095 a.bin\n", 1,
         "", ""},
        {"a minimum no installation can meet sends the player to the home page", 10094,
         "40000\n40000 a.bin\n", 0, kTooOld, "older than the manifest's minimum"},
    };
    for (const Case& c : cases) {
        std::snprintf(GameConfig.szManifestUrl, kTextSize, "%s",
                      BodyUrl(fault, c.manifest).c_str());
        GameConfig.nVersion = c.installed;
        upgrade.Reset();
        upgrade.nTargetVersion = c.installed;
        const size_t boxesBefore = boxes.boxes().size();
        platform::Error reason;
        EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr, &reason), c.result) << c.what;
        if (c.box.empty()) {
            EXPECT_EQ(boxes.boxes().size(), boxesBefore) << c.what;
        } else if (boxes.boxes().size() != boxesBefore + 1) {
            ADD_FAILURE() << c.what << ": " << boxes.boxes().size() - boxesBefore << " boxes";
        } else {
            // The design's text, and the reason under it.
            EXPECT_EQ(boxes.boxes().back().text.substr(0, c.box.size()), c.box) << c.what;
        }
        if (!c.reason.empty()) {
            EXPECT_NE(reason.Message().find(c.reason), std::string::npos)
                << c.what << ": " << reason.Message();
        }
        // Nothing out of range is kept for the worker to record.
        EXPECT_LE(upgrade.nTargetVersion, kMaxListedVersion) << c.what;
        for (int i = 0; i < upgrade.nFileCount; ++i) {
            const int v = upgrade.nFileVersions[i] < 1000 ? upgrade.nFileVersions[i] * 10
                                                          : upgrade.nFileVersions[i];
            EXPECT_TRUE(v >= kMinListedVersion && v <= kMaxListedVersion) << c.what;
        }
        // Config.bin holds the installed version, as before the manifest was read.
        const std::string bin = dir.Read("Config.bin");
        ASSERT_EQ(bin.size(), 32u) << c.what;
        EXPECT_EQ(static_cast<int16_t>(static_cast<unsigned char>(bin[0]) |
                                       static_cast<unsigned char>(bin[1]) << 8),
                  c.installed)
            << c.what;
    }
}

// Past 8192 bytes the body is refused, however it continues, and the rest of it is
// neither fetched nor waited for.
TEST_F(CheckForUpdatesTest, ALongBodyIsRefusedWithoutWaitingForTheRest) {
    Serve("");
    ServerProcess fault("fault");
    dir.Write("body.txt", "10050\n" + std::string(8174, 'x') + "\n10095 data_cut_name.bin\n");
    for (const char* q :
         {"len=8193", "len=20000", "len=20000&drop=9000", "len=8000000&stall=8300"}) {
        std::snprintf(
            GameConfig.szManifestUrl, kTextSize, "%s",
            fault.Url("/update1.htm?" + std::string(q) + "&src=" + dir.File("body.txt")).c_str());
        upgrade.Reset();
        upgrade.nTargetVersion = GameConfig.nVersion;
        platform::Error reason;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CheckForUpdates(upgrade, nullptr, nullptr, &reason), 0) << q;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << q;
        EXPECT_EQ(reason.Message(), "update1.htm is more than 8192 bytes") << q;
        EXPECT_EQ(upgrade.nFileCount, 0) << q;
    }
    EXPECT_EQ(boxes.boxes().size(), 4u);
}

}  // namespace
