// Ending the real launcher while its worker is in the middle of a download.
#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/windowsearch.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/xvfb.h"

using testing_support::ScratchInstallDir;

namespace {

using LauncherShutdown = apptest::RealLauncherTest;

TEST_F(LauncherShutdown, ClosingDuringADownloadLeavesNoPartialFileAndNoVersion) {
    dir_.Write("www/update_regular6/data_slow.bin", std::string(2 * 1024 * 1024, 'x'));
    dir_.Write("www/update_regular6/update1.htm", "10050\n10095 data_slow.bin\n");
    dir_.Write("data/old.txt", "keep");

    QProcess server;
    server.start("python3", {"-u", ORV_SLOW_SERVER, QString::fromStdString(dir_.path() + "/www")});
    ASSERT_TRUE(server.waitForReadyRead(10000));
    const int port = QString(server.readLine()).section(' ', 1).trimmed().toInt();
    ASSERT_GT(port, 0);
    apptest::WriteSettings(dir_, "http://127.0.0.1:" + std::to_string(port) + "/update_regular6/");
    apptest::WriteConfigBin(dir_, 10094);

    ASSERT_TRUE(StartLauncher());

    // Wait until the slow file is on its way.
    std::string seen;
    for (int i = 0; i < 200 && seen.find("data_slow.bin") == std::string::npos; ++i) {
        server.waitForReadyRead(100);
        seen += server.readAll().toStdString();
    }
    ASSERT_NE(seen.find("data_slow.bin"), std::string::npos) << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The window manager's close request, as a player closing the window.
    const unsigned long window = x11win::FindTopLevelWindow("ORV Launcher");
    ASSERT_NE(window, 0u);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(x11win::CloseTopLevelWindow(window));
    ASSERT_TRUE(launcher_.waitForFinished(15000));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(launcher_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher_.exitCode(), 0);

    // Neither a half-downloaded file nor a version for it; old files untouched.
    EXPECT_FALSE(dir_.Exists("data/slow.bin"));
    EXPECT_EQ(dir_.Read("data/old.txt"), "keep");
    EXPECT_EQ(apptest::ConfigField(dir_, 0), 10094);
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("data")))
        EXPECT_EQ(e.path().filename(), "old.txt") << "left behind: " << e.path();

    server.kill();
    server.waitForFinished(5000);
}

// The real launcher with nothing to fetch: the update ends at once and the local
// page stays on show.
class IdleLauncherTest : public apptest::RealLauncherTest {
  protected:
    void SetUp() override {
        RealLauncherTest::SetUp();
        if (IsSkipped())
            return;
        if (!x_->ok())
            GTEST_SKIP() << "libXtst is not available";
        dir_.Write("Launcher.hat", "<html><body><p>The realm awaits.</p><input></body></html>");
        dir_.Write("www/update_regular6/update1.htm", "10050\n");
        server_ = std::make_unique<apptest::HttpDir>(dir_.path() + "/www");
        apptest::WriteSettings(dir_, server_->Url("update_regular6/"));
        apptest::WriteConfigBin(dir_, 10094);
        ASSERT_TRUE(StartLauncher());
        window_ = x_->WaitForWindow("ORV Launcher", 614, 515, 20000);
        ASSERT_NE(window_.id, 0u) << launcher_.readAllStandardError().toStdString();
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the page loads
    }

    std::unique_ptr<apptest::HttpDir> server_;
    apptest::TopLevel window_{};
};

// Escape ends the launcher also while the page in its web view has the keyboard.
TEST_F(IdleLauncherTest, EscapeWithThePageFocusedEndsTheLauncher) {
    // A click into the page (42, 86, 484 x 219) gives it the keyboard.
    x_->Click(window_.x + 284, window_.y + 195);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x_->Key("Escape");
    ASSERT_TRUE(launcher_.waitForFinished(10000));
    EXPECT_EQ(launcher_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher_.exitCode(), 0);
}

// The Config button of the real launcher opens the configuration dialog: main()
// gives the button its action.
TEST_F(IdleLauncherTest, ConfigButtonOpensTheConfigurationDialog) {
    // Without a notice the button keeps its template place (408, 483, 94 x 31); the
    // finished update has shown it.
    x_->Click(window_.x + 455, window_.y + 498);
    const apptest::TopLevel dialog = x_->WaitForWindow("Configuration", 516, 386, 10000);
    EXPECT_NE(dialog.id, 0u) << launcher_.readAllStandardError().toStdString();
}

// A player who starts the launcher from a terminal does not get the web engine's
// start-up report (its GL set-up and command-line switches) there.
TEST_F(IdleLauncherTest, TerminalShowsNoWebEngineStartUpReport) {
    x_->Key("Escape");
    ASSERT_TRUE(launcher_.waitForFinished(10000));
    const std::string output = launcher_.readAllStandardError().toStdString();
    EXPECT_EQ(output.find("qt.webenginecontext"), std::string::npos) << output;
}

}  // namespace
