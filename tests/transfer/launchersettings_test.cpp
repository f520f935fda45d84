// The launcher's own settings file in the installation directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testsupport.h"
#include "transfer/launchersettings.h"
#include "transfer/ratelimit.h"

namespace {

using namespace transfer;
using testing_support::ScratchInstallDir;

// Saves, loads and applies the launcher's download cap against real files in a scratch directory.
// The load and save calls take no path, so each test first creates a ScratchInstallDir, which
// becomes the current directory. ApplyLauncherSettings carries the loaded cap on to the process's
// shared limiter, where 0 means no cap.
TEST(LauncherSettings, MissingFileMeansNoCapAndASavedCapReadsBack) {
    ScratchInstallDir dir;
    auto none = LoadLauncherSettings();
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(none->downloadLimit, 0u);
    // Loading must not create the file; only a save does.
    EXPECT_FALSE(dir.Exists(kLauncherSettingsFile));

    ASSERT_TRUE(SaveLauncherSettings({2 * 1024 * 1024}));
    EXPECT_EQ(dir.Read(kLauncherSettingsFile),
              "; ORV launcher settings (the game does not read this file)\r\n"
              "DownloadSpeedLimit=2M\r\n");
    auto back = LoadLauncherSettings();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->downloadLimit, 2u * 1024 * 1024);

    // Lifting the cap has to replace the 2M saved above, not leave it in force.
    ASSERT_TRUE(SaveLauncherSettings({0}));
    back = LoadLauncherSettings();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->downloadLimit, 0u);
}

TEST(LauncherSettings, OtherLinesAreKeptAndTheKeyIsWrittenOnce) {
    ScratchInstallDir dir;
    dir.Write(kLauncherSettingsFile,
              "# mine\nTheme=dark\ndownloadspeedlimit = 1M\nOther=1\nDownloadSpeedLimit=3M\n");
    auto read = LoadLauncherSettings();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->downloadLimit, 3u * 1024 * 1024) << "the last one counts";
    ASSERT_TRUE(SaveLauncherSettings({512 * 1024}));
    // The new value takes the place of the first key line, the later duplicate goes, and the other
    // lines keep their order. The LF ends become CR LF.
    EXPECT_EQ(dir.Read(kLauncherSettingsFile),
              "# mine\r\nTheme=dark\r\nDownloadSpeedLimit=512K\r\nOther=1\r\n");
    // The file is found whatever the case of its name.
    std::filesystem::remove_all(dir.File(kLauncherSettingsFile));
    // The usual name is removed first, so only this spelling is there to be found.
    dir.Write("ORV-Launcher.INI", "DownloadSpeedLimit=1M\r\n");
    read = LoadLauncherSettings();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->downloadLimit, 1024u * 1024);
    ASSERT_TRUE(SaveLauncherSettings({5 * 1024 * 1024}));
    // The save went to the file that was found, under its own spelling.
    EXPECT_EQ(dir.Read("ORV-Launcher.INI"), "DownloadSpeedLimit=5M\r\n");
}

TEST(LauncherSettings, AnUnusableFileSaysWhyAndLeavesNoCap) {
    ScratchInstallDir dir;
    dir.Write(kLauncherSettingsFile, "; x\nDownloadSpeedLimit=fast\n");
    auto read = LoadLauncherSettings();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find("orv-launcher.ini line 2"), std::string::npos)
        << read.error().Message();
    // Starts from a cap other than 0, so that the 0 below proves the failed load cleared it.
    SharedLimiter().SetRate(1234);
    ApplyLauncherSettings();
    EXPECT_EQ(SharedLimiter().Rate(), 0u);

    dir.Write(kLauncherSettingsFile, "DownloadSpeedLimit=" + std::string(5000, '1') + "\n");
    read = LoadLauncherSettings();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find("too long"), std::string::npos);

    // A directory in its place: read refused, and saving cannot replace it.
    std::filesystem::remove_all(dir.File(kLauncherSettingsFile));
    std::filesystem::create_directory(dir.File(kLauncherSettingsFile));
    EXPECT_FALSE(LoadLauncherSettings());
    EXPECT_FALSE(SaveLauncherSettings({1024}));

    std::filesystem::remove_all(dir.File(kLauncherSettingsFile));
    dir.Write(kLauncherSettingsFile, "DownloadSpeedLimit=1M\n");
    ApplyLauncherSettings();
    EXPECT_EQ(SharedLimiter().Rate(), 1024u * 1024);
    // The limiter outlives this test; a cap left in place would slow later transfers in the same
    // process.
    SharedLimiter().SetRate(0);
}

}  // namespace
