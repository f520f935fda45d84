// The running-game check against real X11 windows of other processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/orvupgradedlg.h"
#include "app/webbrowser2.h"
#include "app/windowsearch.h"
#include "config/gameconfig.h"
#include "platform/msgbox.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/runmodal.h"
#include "tests/app/xvfb.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"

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
        // A busy display may refuse a connection now and then (the helper then ends
        // at once): another try, as a program started again would.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            process_.start(QStringLiteral(ORV_X11_HELPER),
                           {QString::fromStdString(title), closes ? "close" : "stay",
                            QString::fromStdString(log)});
            QByteArray out;
            while (!out.contains('\n') && process_.waitForReadyRead(10000))
                out += process_.readAllStandardOutput();
            ready_ = out.startsWith("ready");
            if (!ready_) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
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
        ResetSleeps();
        apptest::WriteSettings(dir, apptest::kDeadServer);
        apptest::WriteConfigBin(dir, 10094);
    }
    void TearDown() override { CWebBrowser2::SetEngineEnabled(true); }

    // The start-up's pauses are real (the game takes its time to close) and recorded.
    void ResetSleeps() {
        sleeps.clear();
        CORVUpgradeDlg::s_sleep = [this](int ms) {
            sleeps.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
    }

    int Closes(const std::string& log) {
        const std::string text = dir.Read(log);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // Each box's first line: the failed fetch's box has its reason on a second one.
    static std::vector<std::string> Texts(const MessageBoxRecorder& boxes) {
        std::vector<std::string> out;
        for (const auto& b : boxes.boxes())
            out.push_back(b.text.substr(0, b.text.find('\n')));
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

// What the start-up does with the windows it finds: at most four requests to the
// game, 300 ms apart, one question, and the end when only another launcher is left.
TEST_F(RunningGameTest, StartUpHandlesARunningGameOrLauncher) {
    enum class Game { kNone, kCloses, kStays, kTitleWithoutSpaces };
    struct Case {
        const char* name;
        Game game;
        bool otherLauncher;
        int answer;  // to the question
        std::vector<std::string> boxes;
        int gameCloses, launcherCloses;  // requests each window received
        std::vector<int> sleeps;
        int modal, result, quitCode;  // DoModal, Result(), QuitCode()
        const char* title;            // empty: the start-up ended before the title
    };
    const int kQuit = dlg::kModalQuit, kCancel = dlg::kIdCancel;  // kCancel: the test's own end
    const Case cases[] = {
        {"game that closes on request lets the start-up go on",
         Game::kCloses,
         false,
         platform::kIdYes,
         {kQuestion, kNoServer},
         1,
         0,
         {300, 1000},
         kCancel,
         kCancel,
         0,
         "ORV Launcher"},
        {"game that never closes is asked four times",
         Game::kStays,
         false,
         platform::kIdYes,
         {kQuestion, kGaveUp},
         4,
         0,
         {300, 300, 300, 300},
         kQuit,
         0,
         1,
         ""},
        {"answer No ends the launcher without touching the game",
         Game::kCloses,
         false,
         platform::kIdNo,
         {kQuestion},
         0,
         0,
         {},
         kQuit,
         dlg::kIdOk,
         1,
         ""},
        {"another launcher makes this one end and is left alone",
         Game::kNone,
         true,
         platform::kIdYes,
         {kQuestion},
         0,
         0,
         {},
         kQuit,
         0,
         1,
         ""},
        {"the game is closed first, then the remaining launcher ends this one",
         Game::kCloses,
         true,
         platform::kIdYes,
         {kQuestion},
         1,
         0,
         {300},
         kQuit,
         0,
         1,
         ""},
        {"a title without the ten spaces is not the game",
         Game::kTitleWithoutSpaces,
         false,
         platform::kIdYes,
         {kNoServer},
         0,
         0,
         {1000},
         kCancel,
         kCancel,
         0,
         "ORV Launcher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::ResetLauncherState();
        ResetSleeps();
        std::filesystem::remove(dir.File("game.log"));
        std::filesystem::remove(dir.File("launcher.log"));
        std::unique_ptr<ForeignWindow> game, other;
        if (c.game != Game::kNone) {
            game = std::make_unique<ForeignWindow>(
                c.game == Game::kTitleWithoutSpaces ? "Orvandel" : kGame, c.game != Game::kStays,
                dir.File("game.log"));
            ASSERT_TRUE(game->ready());
        }
        if (c.otherLauncher) {
            other =
                std::make_unique<ForeignWindow>("ORV Launcher", false, dir.File("launcher.log"));
            ASSERT_TRUE(other->ready());
        }
        MessageBoxRecorder boxes({c.answer});
        CORVUpgradeDlg d;
        // The test's own end comes once the start-up has come to its end.
        EXPECT_EQ(dialogtest::RunModal(
                      d, [&] { EXPECT_TRUE(apptest::WaitForStartup(d)); }, dlg::kIdCancel),
                  c.modal);
        EXPECT_EQ(Texts(boxes), c.boxes);
        for (const auto& box : boxes.boxes()) {
            EXPECT_EQ(box.title, "ORV Launcher") << box.text;
            const bool retry = box.text.rfind(std::string(kNoServer) + "\n", 0) == 0;
            EXPECT_EQ(box.flags, box.text == kQuestion
                                     ? platform::kMbSystemModal | platform::kMbYesNo
                                 : retry ? platform::kMbSystemModal | kMbRetryClose
                                         : platform::kMbSystemModal | platform::kMbOk)
                << box.text;
        }
        EXPECT_EQ(Closes("game.log"), c.gameCloses);
        EXPECT_EQ(Closes("launcher.log"), c.launcherCloses);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(d.Result(), c.result);
        EXPECT_EQ(d.QuitCode(), c.quitCode);
        EXPECT_EQ(d.windowTitle().toStdString(), c.title);
        if (c.game == Game::kStays) {
            EXPECT_TRUE(game->running());
        }
    }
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

// Against a server that takes the connection and never answers, the window is on
// screen at once and its Close button ends the launcher at once: the manifest's
// wait (up to a minute) holds neither. The margins here only catch a window held by
// the fetch; bench/launcher measures the real figures.
TEST_F(RealLauncher, WindowShowsAndClosesWhileTheServerNeverAnswers) {
    if (!x_->ok())
        GTEST_SKIP() << "libXtst is not available";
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

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartLauncher());
    const apptest::TopLevel window = x_->WaitForWindow("ORV Launcher", 614, 515, 30000);
    const auto shown = std::chrono::steady_clock::now() - started;
    ASSERT_NE(window.id, 0u) << launcher_.readAllStandardError().toStdString();
    std::printf("window mapped after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()));
    EXPECT_LT(shown, std::chrono::seconds(15));

    // The fetch is still waiting; the Close button (514, 483, 94 x 31) ends it all.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(launcher_.state(), QProcess::Running);
    const auto asked = std::chrono::steady_clock::now();
    x_->Click(window.x + 561, window.y + 498);
    ASSERT_TRUE(launcher_.waitForFinished(30000));
    const auto closed = std::chrono::steady_clock::now() - asked;
    std::printf("ended %lld ms after the click\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(closed).count()));
    EXPECT_LT(closed, std::chrono::seconds(10));
    EXPECT_EQ(launcher_.exitStatus(), QProcess::NormalExit);
    close(stalled);
    // The run log says how the run ended.
    EXPECT_NE(dir_.Read("orv-launcher.log").find("closed by the player (checking for updates)"),
              std::string::npos)
        << dir_.Read("orv-launcher.log");
}

}  // namespace
