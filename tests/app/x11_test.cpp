// The running-game check against real X11 windows of other processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTimer>
#include <chrono>
#include <memory>
#include <thread>

#include "app/orvupgradedlg.h"
#include "app/webbrowser2.h"
#include "app/windowsearch.h"
#include "config/gameconfig.h"
#include "platform/msgbox.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/xvfb.h"
#include "update/launcherstate.h"

using testing_support::MessageBoxRecorder;
using testing_support::ScopedEnv;
using testing_support::ScratchInstallDir;

namespace {

const char kGame[] = "Orvandel          ";  // ten spaces
const char kQuestion[] = "ODL is running already. Will you quit ODL?";
const char kGaveUp[] = "Fail to quit ODL. quit ODL before run this program.";
const char kNoServer[] = "Can't connect to download server.";

// Another program's window, in a process of its own.
class ForeignWindow {
  public:
    ForeignWindow(const std::string& title, bool closes, const std::string& log) {
        process_.start(QStringLiteral(ORV_X11_HELPER),
                       {QString::fromStdString(title), closes ? "close" : "stay",
                        QString::fromStdString(log)});
        process_.waitForReadyRead(10000);
        ready_ = process_.readAllStandardOutput().startsWith("ready");
    }
    ~ForeignWindow() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    bool running() const { return process_.state() == QProcess::Running; }

  private:
    QProcess process_;
    bool ready_ = false;
};

class RunningGameTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xvfb_ = new apptest::Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        APPTEST_SKIP_WITHOUT_XVFB(*xvfb_);
        display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_->display().c_str());
        apptest::ResetLauncherState();
        CWebBrowser2::SetEngineEnabled(false);
        CORVUpgradeDlg::s_sleep = [this](int ms) {
            sleeps.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        apptest::WriteSettings(dir, apptest::kDeadServer);
        apptest::WriteConfigBin(dir, 10094);
    }
    void TearDown() override { CWebBrowser2::SetEngineEnabled(true); }

    int Closes(const std::string& log) {
        const std::string text = dir.Read(log);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    int RunStartup(CORVUpgradeDlg& d) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (!d.IsEnded())
                d.EndDialog(dlg::kIdCancel);
        });
        timer.start(0);
        return d.DoModal();
    }

    static std::vector<std::string> Texts(const MessageBoxRecorder& boxes) {
        std::vector<std::string> out;
        for (const auto& b : boxes.boxes())
            out.push_back(b.text);
        return out;
    }

    static apptest::Xvfb* xvfb_;
    std::unique_ptr<ScopedEnv> display_;
    ScratchInstallDir dir;
    std::vector<int> sleeps;
};

apptest::Xvfb* RunningGameTest::xvfb_ = nullptr;

TEST_F(RunningGameTest, WindowSearchMatchesTheExactTitle) {
    ForeignWindow game(kGame, false, dir.File("game.log"));
    ASSERT_TRUE(game.ready());
    EXPECT_NE(x11win::FindTopLevelWindow(kGame), 0u);
    EXPECT_EQ(x11win::FindTopLevelWindow("Orvandel"), 0u);
    EXPECT_EQ(x11win::FindTopLevelWindow("Orvandel           "), 0u);  // eleven spaces
    EXPECT_EQ(x11win::FindTopLevelWindow("ORV Launcher"), 0u);
    ScopedEnv noDisplay("DISPLAY", nullptr);
    EXPECT_EQ(x11win::FindTopLevelWindow(kGame), 0u);
}

TEST_F(RunningGameTest, GameThatClosesOnRequestLetsTheStartUpGoOn) {
    ForeignWindow game(kGame, true, dir.File("game.log"));
    ASSERT_TRUE(game.ready());
    MessageBoxRecorder boxes({platform::kIdYes});
    CORVUpgradeDlg d;
    RunStartup(d);
    EXPECT_EQ(Texts(boxes), (std::vector<std::string>{kQuestion, kNoServer}));
    EXPECT_EQ(boxes.boxes()[0].flags, platform::kMbSystemModal | platform::kMbYesNo);
    EXPECT_EQ(boxes.boxes()[0].title, "ORV Launcher");
    EXPECT_EQ(Closes("game.log"), 1);
    EXPECT_EQ(sleeps, (std::vector<int>{300, 1000}));
    EXPECT_EQ(d.windowTitle(), "ORV Launcher");
    EXPECT_EQ(d.QuitCode(), 0);
}

TEST_F(RunningGameTest, GameThatNeverClosesIsAskedFourTimes) {
    ForeignWindow game(kGame, false, dir.File("game.log"));
    ASSERT_TRUE(game.ready());
    MessageBoxRecorder boxes({platform::kIdYes});
    CORVUpgradeDlg d;
    EXPECT_EQ(RunStartup(d), dlg::kModalQuit);
    EXPECT_EQ(Texts(boxes), (std::vector<std::string>{kQuestion, kGaveUp}));
    EXPECT_EQ(boxes.boxes()[1].flags, platform::kMbSystemModal | platform::kMbOk);
    EXPECT_EQ(Closes("game.log"), 4);
    EXPECT_EQ(sleeps, (std::vector<int>{300, 300, 300, 300}));
    EXPECT_EQ(d.QuitCode(), 1);
    EXPECT_TRUE(d.windowTitle().isEmpty());  // the start-up went no further
    EXPECT_TRUE(game.running());
}

TEST_F(RunningGameTest, AnswerNoEndsTheLauncherWithoutTouchingTheGame) {
    ForeignWindow game(kGame, true, dir.File("game.log"));
    ASSERT_TRUE(game.ready());
    MessageBoxRecorder boxes({platform::kIdNo});
    CORVUpgradeDlg d;
    RunStartup(d);
    EXPECT_EQ(Texts(boxes), std::vector<std::string>{kQuestion});
    EXPECT_EQ(d.Result(), dlg::kIdOk);
    EXPECT_EQ(d.QuitCode(), 1);
    EXPECT_EQ(Closes("game.log"), 0);
}

TEST_F(RunningGameTest, AnotherLauncherMakesThisOneEnd) {
    ForeignWindow other("ORV Launcher", false, dir.File("launcher.log"));
    ASSERT_TRUE(other.ready());
    MessageBoxRecorder boxes({platform::kIdYes});
    CORVUpgradeDlg d;
    EXPECT_EQ(RunStartup(d), dlg::kModalQuit);
    EXPECT_EQ(Texts(boxes), std::vector<std::string>{kQuestion});
    EXPECT_EQ(d.QuitCode(), 1);
    EXPECT_EQ(Closes("launcher.log"), 0);  // the other launcher is left alone
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(RunningGameTest, GameIsClosedFirstThenARemainingLauncherEndsThisOne) {
    ForeignWindow game(kGame, true, dir.File("game.log"));
    ForeignWindow other("ORV Launcher", false, dir.File("launcher.log"));
    ASSERT_TRUE(game.ready() && other.ready());
    MessageBoxRecorder boxes({platform::kIdYes});
    CORVUpgradeDlg d;
    EXPECT_EQ(RunStartup(d), dlg::kModalQuit);
    EXPECT_EQ(Texts(boxes), std::vector<std::string>{kQuestion});  // asked once
    EXPECT_EQ(Closes("game.log"), 1);
    EXPECT_EQ(Closes("launcher.log"), 0);
    EXPECT_EQ(d.QuitCode(), 1);
}

TEST_F(RunningGameTest, TitleWithoutTheSpacesIsNotTheGame) {
    ForeignWindow notGame("Orvandel", true, dir.File("game.log"));
    ASSERT_TRUE(notGame.ready());
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    RunStartup(d);
    EXPECT_EQ(Texts(boxes), std::vector<std::string>{kNoServer});
    EXPECT_EQ(Closes("game.log"), 0);
    EXPECT_EQ(d.windowTitle(), "ORV Launcher");
}

// Another launcher finds this one by its title from the moment the title is set, also
// while its window is still hidden because the manifest takes long to come.
using RealLauncher = apptest::RealLauncherTest;

TEST_F(RealLauncher, TitledWindowExistsWhileTheManifestIsFetched) {
    // A server that takes the connection and never answers.
    const int stalled = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(stalled, 4), 0);
    ASSERT_EQ(getsockname(stalled, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    apptest::WriteSettings(
        dir_, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/update_regular6/");
    apptest::WriteConfigBin(dir_, 10094);

    ASSERT_TRUE(StartLauncher());
    unsigned long found = 0;
    for (int i = 0; i < 80 && !found; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = x11win::FindTopLevelWindow("ORV Launcher");
    }
    const bool fetching = launcher_.state() == QProcess::Running;
    launcher_.kill();
    launcher_.waitForFinished(5000);
    close(stalled);
    EXPECT_TRUE(fetching);
    EXPECT_NE(found, 0u) << "a second launcher started now would not see this one";
}

}  // namespace
