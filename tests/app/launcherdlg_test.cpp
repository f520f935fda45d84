// The main window: start-up paths, notice layout, the end of an update, Start,
// the close hot-spot, dragging, the status line and the language list.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTest>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "app/gamelaunch.h"
#include "app/orvupgradedlg.h"
#include "app/skin.h"
#include "app/webbrowser2.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "platform/msgbox.h"
#include "platform/textcodec.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/runmodal.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"

using testing_support::MessageBoxRecorder;
using testing_support::RecordedBox;
using testing_support::ScratchInstallDir;

namespace {

constexpr unsigned kSystemOk = platform::kMbSystemModal | platform::kMbOk;

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        apptest::ResetLauncherState();
        CWebBrowser2::SetEngineEnabled(false);
        CORVUpgradeDlg::s_sleep = [this](int ms) { sleeps.push_back(ms); };
    }
    void TearDown() override { CWebBrowser2::SetEngineEnabled(true); }

    // Runs the start-up and the modal loop; `during` runs once the start-up has come
    // to its end, then the dialog is closed unless it has ended already.
    int RunStartup(CORVUpgradeDlg& d, const std::function<void()>& during = {}) {
        const int result = dialogtest::RunModal(
            d,
            [&] {
                ASSERT_TRUE(apptest::WaitForStartup(d));
                if (during)
                    during();
            },
            dlg::kIdCancel);
        // The worker holds the dialog; it must be gone before the dialog is.
        EXPECT_TRUE(dlg::WaitForWorkers(20000));
        return result;
    }

    // A dialog with its controls and the configuration loaded, without the start-up.
    std::unique_ptr<CORVUpgradeDlg> CreatedDialog() {
        auto d = std::make_unique<CORVUpgradeDlg>();
        EXPECT_TRUE(d->Create());
        d->UpdateData(false);
        g_pLauncherDlg = d.get();
        EXPECT_EQ(LoadGameConfig(), 1);
        return d;
    }

    ScratchInstallDir dir;
    std::vector<int> sleeps;
};

bool Visible(CORVUpgradeDlg& d, int id) {
    return d.GetDlgItem(id)->isVisibleTo(&d);
}

TEST_F(LauncherTest, ConfigurationThatCannotBeReadEndsTheLauncher) {
    // With the installation directory gone, Config.bin can be neither read nor made.
    std::filesystem::remove_all(dir.path());
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    EXPECT_EQ(d.DoModal(), 0);
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[0].title, "ERROR");  // the configuration store's own message
    EXPECT_EQ(boxes.boxes()[1].text, "Can't read game configuration file. (Config.txt)");
    EXPECT_EQ(boxes.boxes()[1].title, "ORV Launcher");
    EXPECT_EQ(boxes.boxes()[1].flags, kSystemOk);
    EXPECT_EQ(g_pLauncherDlg, &d);
    EXPECT_TRUE(d.windowTitle().isEmpty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(dlg::RunningWorkers(), 0);
}

// Started where the game is not, the window ends after one box that says where it
// looked, without a title, a pause or a run, and writes nothing there.
TEST_F(LauncherTest, DirectoryWithoutTheGameEndsTheLauncherSayingWhereItLooked) {
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    // A window still open when the start-up has come to its end is closed as stuck.
    EXPECT_EQ(dialogtest::RunModal(d, [&] { apptest::WaitForStartup(d); }), 0);
    EXPECT_TRUE(dlg::WaitForWorkers(20000));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(
        boxes.boxes()[0].text,
        "The game's files are not here.\nneither Settings.txt nor ORV.EXE is in " + dir.path());
    EXPECT_EQ(boxes.boxes()[0].flags, kSystemOk);
    EXPECT_EQ(d.Outcome(), "ended by the update (the game's files are not here)");
    EXPECT_TRUE(d.windowTitle().isEmpty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(dlg::RunningWorkers(), 0);
    EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST_F(LauncherTest, VersionRuleAndFirstStatusText) {
    struct Case {
        int stored, expected;
        const char* status;
    };
    const Case cases[] = {
        {999, 9990, "Initializing game."},  {1000, 1000, "Initializing game."},
        {123, 1230, "Initializing game."},  {-5, -50, "Initializing game."},
        {0, 0, "Checking Latest version."},
    };
    for (const auto& c : cases) {
        apptest::ResetLauncherState();
        apptest::WriteSettings(dir, apptest::kDeadServer);
        apptest::WriteConfigBin(dir, c.stored);
        MessageBoxRecorder boxes;
        CORVUpgradeDlg d;
        std::string drawn;
        // The first status is drawn before the window shows; what the timer draws
        // later comes from the (still empty) status text.
        dialogtest::RunModal(d, [&] { drawn = g_szDrawnStatusText; });
        EXPECT_TRUE(apptest::WaitForStartup(d));
        EXPECT_EQ(GameConfig.nVersion, c.expected) << c.stored;
        EXPECT_EQ(drawn, c.status) << c.stored;
    }
}

TEST_F(LauncherTest, FailedUpdateCheckLeavesOnlyCloseInTheNoticeLayout) {
    apptest::WriteSettings(dir, apptest::kDeadServer);
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    const int result = RunStartup(d, [&] {
        EXPECT_TRUE(d.isVisible());
        EXPECT_FALSE(Visible(d, kIdStart));
        EXPECT_FALSE(Visible(d, kIdConfig));
        EXPECT_FALSE(Visible(d, kIdLanguageCombo));
        EXPECT_TRUE(Visible(d, kIdClose));
        EXPECT_EQ(dlg::RunningWorkers(), 0);
        EXPECT_EQ(g_bPatchActive, 0);
    });
    EXPECT_EQ(result, dlg::kIdCancel);
    // One box, with the reason under its text, offering Retry beside Close; the
    // recorder's answer is not Retry.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    const std::string& text = boxes.boxes()[0].text;
    EXPECT_EQ(text.rfind("Can't connect to download server.\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Can't connect to download server.\n").size()) << text;
    EXPECT_EQ(boxes.boxes()[0].title, "ORV Launcher");
    EXPECT_EQ(boxes.boxes()[0].flags, platform::kMbSystemModal | kMbRetryClose);
    // The local page only; the title is set after the running-game check.
    EXPECT_EQ(d.Browser()->LastNavigation().toStdString(), dir.path() + "/Launcher.hat");
    EXPECT_EQ(d.windowTitle(), "ORV Launcher");
    EXPECT_EQ(sleeps, std::vector<int>{1000});
    // The skin is drawn for the notice layout: without a manifest the window takes
    // that layout's places, so that no bar or button is left below its frame; no
    // notice page is shown.
    EXPECT_EQ(d.size(), QSize(614, 467));
    EXPECT_EQ(d.GetDlgItem(kIdClose)->geometry(), QRect(532, 428, 71, 26));
    EXPECT_EQ(d.GetDlgItem(kIdProgFile)->geometry(), QRect(125, 444, 314, 8));
    EXPECT_EQ(d.GetDlgItem(kIdBrowser)->geometry(), QRect(6, 15, 602, 373));
    EXPECT_EQ(g_nStatusX, 125);
    EXPECT_EQ(g_nStatusY, 405);
    EXPECT_EQ(g_bHasNotice, 0);
}

// A manifest without a notice line leaves the template's places and the status line
// in the top-left corner.
TEST_F(LauncherTest, ManifestWithoutNoticeKeepsTheTemplateLayout) {
    dir.Write("www/update_regular6/update1.htm", "10050\n");
    apptest::HttpDir server(dir.path() + "/www");
    apptest::WriteSettings(dir, server.Url("update_regular6/"));
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    RunStartup(d, [&] {
        EXPECT_TRUE(apptest::WaitUntil([] { return dlg::RunningWorkers() == 0; }, 15000));
        EXPECT_EQ(d.size(), QSize(614, 515));
        EXPECT_EQ(d.GetDlgItem(kIdClose)->geometry(), QRect(514, 483, 94, 31));
        EXPECT_EQ(g_nStatusX, 0);
        EXPECT_EQ(g_nStatusY, 0);
    });
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(LauncherTest, NoticeLineLaysOutTheWindowAndShowsTheNoticePage) {
    const std::string root = dir.path() + "/www";
    std::filesystem::create_directories(root + "/update_regular6");
    apptest::HttpDir server(root);
    const std::string notice = server.Url("notice.html");
    dir.Write("www/update_regular6/update1.htm", "10050\nNOTIC 1 1 " + notice + "\n");
    apptest::WriteSettings(dir, server.Url("update_regular6/"));
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    RunStartup(d, [&] {
        EXPECT_EQ(d.size(), QSize(614, 467));
        EXPECT_EQ(d.GetDlgItem(kIdStart)->geometry(), QRect(15, 398, 98, 56));
        EXPECT_EQ(d.GetDlgItem(kIdProgTotal)->geometry(), QRect(125, 429, 314, 8));
        EXPECT_EQ(d.GetDlgItem(kIdProgFile)->geometry(), QRect(125, 444, 314, 8));
        const QRect lang = d.GetDlgItem(kIdLanguageCombo)->geometry();
        EXPECT_EQ(lang.topLeft(), QPoint(453, 398));
        EXPECT_EQ(lang.width(), 150);
        EXPECT_EQ(d.GetDlgItem(kIdConfig)->geometry(), QRect(453, 428, 71, 26));
        EXPECT_EQ(d.GetDlgItem(kIdClose)->geometry(), QRect(532, 428, 71, 26));
        EXPECT_EQ(d.GetDlgItem(kIdBrowser)->geometry(), QRect(6, 15, 602, 373));
        EXPECT_EQ(d.Browser()->frameStyle(), QFrame::NoFrame);
        EXPECT_TRUE(Visible(d, kIdProgTotal));
        EXPECT_TRUE(Visible(d, kIdProgFile));
        EXPECT_EQ(g_nStatusX, 125);
        EXPECT_EQ(g_nStatusY, 405);
        EXPECT_EQ(d.Browser()->LastNavigation().toStdString(), notice);
        EXPECT_EQ(g_bPatchActive, 1);
    });
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(LauncherTest, FinishedUpdateRevealsStartConfigAndLanguages) {
    const std::string root = dir.path() + "/www";
    dir.Write("www/update_regular6/update1.htm",
              "10050\n10095 data_a.txt\n10096 sound_b.txt\n10097\n");
    dir.Write("www/update_regular6/data_a.txt", "alpha");
    dir.Write("www/update_regular6/sound_b.txt", "bravo");
    apptest::HttpDir server(root);
    apptest::WriteSettings(dir, server.Url("update_regular6/"), "ver %d.%03d");
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes;
    CORVUpgradeDlg d;
    RunStartup(d, [&] {
        // The worker's finish step is several calls; judge the window once it is done.
        EXPECT_TRUE(apptest::WaitUntil([] { return dlg::RunningWorkers() == 0; }, 15000));
        EXPECT_TRUE(Visible(d, kIdStart));
        EXPECT_TRUE(Visible(d, kIdConfig));
        EXPECT_TRUE(Visible(d, kIdLanguageCombo));
        EXPECT_FALSE(Visible(d, kIdLanguageButton));
        EXPECT_FALSE(Visible(d, kIdServer));
        EXPECT_EQ(d.m_progFile->value(), d.m_progFile->maximum());
        EXPECT_EQ(d.m_progTotal->value(), d.m_progTotal->maximum());
        // The timer draws the caption the worker wrote.
        EXPECT_TRUE(apptest::WaitUntil(
            [] { return std::string(g_szDrawnStatusText) == "ver 10.097"; }, 3000))
            << g_szDrawnStatusText;
    });
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(dir.Read("data/a.txt"), "alpha");
    EXPECT_EQ(dir.Read("sound/b.txt"), "bravo");
    EXPECT_EQ(apptest::ConfigField(dir, 0), 10097);
}

TEST_F(LauncherTest, StartSavesCopiesTheServerListRunsTheGameAndEnds) {
    struct Case {
        const char* name;
        bool serverList;
        bool game;
    };
    const Case cases[] = {
        {"list and game", true, true},
        {"no list", false, true},
        {"no game", true, false},
    };
    for (const auto& c : cases) {
        apptest::ResetLauncherState();
        std::filesystem::remove(dir.File("serverlist.-1"));
        std::filesystem::remove(dir.File("ORV.EXE"));
        std::filesystem::remove(dir.File("args.txt"));
        apptest::WriteSettings(dir, apptest::kDeadServer);
        apptest::WriteConfigBin(dir, 10097);
        dir.Write("serverlist.bin", "old list");
        if (c.serverList)
            dir.Write("serverlist.-1", "chosen list");
        if (c.game) {
            dir.Write("ORV.EXE",
                      "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > args.tmp\n"
                      "mv args.tmp args.txt\n");
            std::filesystem::permissions(dir.File("ORV.EXE"), std::filesystem::perms::owner_all);
        }
        const std::string self = dir.path() + "/orv-launcher";
        std::vector<std::string> args = {self, "-window", "two words", ""};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        SetLauncherArguments(static_cast<int>(argv.size()), argv.data());

        MessageBoxRecorder boxes;
        auto d = CreatedDialog();
        SetStatusText("Downloading file (x)");
        d->OnStart();

        EXPECT_TRUE(d->IsEnded()) << c.name;
        EXPECT_EQ(d->Result(), dlg::kIdOk) << c.name;
        EXPECT_EQ(d->QuitCode(), 1) << c.name;
        char status[kStatusTextSize];
        GetStatusText(status, sizeof status);
        EXPECT_STREQ(status, "") << c.name;
        EXPECT_EQ(GameConfig.nServerIndex, -1) << c.name;
        EXPECT_EQ(apptest::ConfigField(dir, 5), -1) << c.name;
        EXPECT_EQ(dir.Read("serverlist.bin"), c.serverList ? "chosen list" : "old list") << c.name;
        if (c.game) {
            EXPECT_TRUE(boxes.boxes().empty()) << c.name;
            for (int i = 0; i < 100 && !dir.Exists("args.txt"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The script sees its own path as $0; the rest is the launcher's vector.
            EXPECT_EQ(dir.Read("args.txt"), dir.path() + "/ORV.EXE\n-window\ntwo words\n\n")
                << c.name;
        } else {
            ASSERT_EQ(boxes.boxes().size(), 1u) << c.name;
            EXPECT_EQ(boxes.boxes()[0].text,
                      "Fail to loading game. check DirectX or install game again.\n" + dir.path() +
                          ": ORV.EXE is missing");
            EXPECT_EQ(boxes.boxes()[0].title, "ORV Launcher");
            EXPECT_EQ(boxes.boxes()[0].flags, kSystemOk);
        }
    }
}

TEST_F(LauncherTest, GameGetsTheLauncherArgumentVectorUnchanged) {
    // A copy of the shell as the game shows the argument vector it really got,
    // argv[0] included: the launcher's own path as invoked, not the game's.
    const std::string game = dir.File("ORV.EXE");
    std::filesystem::copy_file("/bin/sh", game);
    const std::string script =
        "tr '\\000' '\\n' < /proc/$$/cmdline > seen.tmp; mv seen.tmp seen.txt";
    std::vector<std::string> args = {"./my-launcher", "-c", script, "arg one"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    SetLauncherArguments(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(RunGame(game));
    for (int i = 0; i < 100 && !dir.Exists("seen.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dir.Read("seen.txt"), "./my-launcher\n-c\n" + script + "\narg one\n");
    EXPECT_FALSE(RunGame(dir.File("missing.exe")));
}

// What the player learns when the game does not start, or ends at once with an
// error: each case in its own words, under the design's text.
TEST_F(LauncherTest, GameThatCannotStartOrEndsAtOnceSaysWhy) {
    // A PATH with no wine on it, or with a stand-in that runs the program it is given.
    dir.Write("nowine/.keep", "");
    dir.Write("wine/wine", "#!/bin/sh\necho \"$@\" > wine-args.txt\n");
    std::filesystem::permissions(dir.File("wine/wine"), std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        const char* game;  // nullptr: no ORV.EXE
        bool executable;
        const char* path;     // PATH
        int watchMs;          // how long the start is watched
        std::string failure;  // "" when the game started and did not end at once
        const char* output;   // what orv-game.log holds afterwards (nullptr: not looked at)
    };
    const std::string mz("MZ\x90\x00\x03\x00", 6);
    const Case cases[] = {
        {"missing", nullptr, false, "nowine", 500, dir.path() + ": ORV.EXE is missing", nullptr},
        {"Windows game without Wine", mz.c_str(), false, "nowine", 500,
         "ORV.EXE is a Windows program and no wine program is on the PATH: install Wine (for "
         "example: sudo apt install wine) and start the launcher again",
         nullptr},
        {"Windows game through Wine", mz.c_str(), false, "wine", 3000, "", ""},
        {"ends at once with an error",
         "#!/bin/sh\necho 'err:module:import_dll Library d3d9.dll not found' >&2\nexit 3\n", true,
         "nowine", 10000, "the game ended after * s with exit status 3",
         "err:module:import_dll Library d3d9.dll not found\n"},
        {"killed at once", "#!/bin/sh\nkill -SEGV $$\n", true, "nowine", 10000,
         "the game was ended after * s by signal 11 (Segmentation fault)", nullptr},
        {"ends at once without an error", "#!/bin/sh\necho bye\nexit 0\n", true, "nowine", 10000,
         "", "bye\n"},
        {"keeps running", "#!/bin/sh\n/bin/sleep 3\n", true, "nowine", 300, "", nullptr},
    };
    std::vector<std::string> args = {dir.path() + "/orv-launcher"};
    std::vector<char*> argv = {args[0].data()};
    SetLauncherArguments(1, argv.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.File("ORV.EXE"));
        std::filesystem::remove(dir.File("orv-game.log"));
        if (c.game) {
            dir.Write("ORV.EXE", c.game);
            if (c.executable)
                std::filesystem::permissions(dir.File("ORV.EXE"),
                                             std::filesystem::perms::owner_all);
        }
        testing_support::ScopedEnv path("PATH", dir.File(c.path).c_str());
        auto started = RunGame(dir.File("ORV.EXE"));
        std::string failure;
        if (!started) {
            failure = started.error().Message();
        } else if (auto watched = WatchGameStart(*started, std::chrono::milliseconds(c.watchMs));
                   !watched) {
            failure = watched.error().Message();
            // The box: the design's text, the cause, where the game's output and the
            // run log are, in full.
            EXPECT_EQ(GameEndedText(watched.error()),
                      std::string(kGameFailedText) + "\n" + failure +
                          "\nThe game's output: " + dir.File("orv-game.log") +
                          "\nThe launcher's log: " + dir.File("orv-launcher.log"));
            // The time it took varies; the rest is fixed.
            const size_t after = failure.find("after ");
            if (after != std::string::npos)
                failure.replace(after + 6, failure.find(" s", after) - after - 6, "*");
        }
        EXPECT_EQ(failure, c.failure);
        if (c.output) {
            EXPECT_EQ(dir.Read("orv-game.log"), c.output);
        }
    }
    EXPECT_EQ(dir.Read("wine-args.txt"), dir.File("ORV.EXE") + "\n");
}

// A step that may pass when tried again: the box shows the reason on one short line
// under the design's text and offers Retry beside Close, also to the worker's thread.
TEST_F(LauncherTest, RetryOfferShowsTheReasonAndTellsTheAnswer) {
    auto d = CreatedDialog();
    const platform::Error why =
        platform::Error(platform::Error::Kind::kNetwork, "Couldn't connect to server", 7)
            .In("http://127.0.0.1:1/update_regular6/update1.htm");
    MessageBoxRecorder boxes({kIdRetry, platform::kIdCancel});
    EXPECT_TRUE(d->OfferRetry("Can't connect to download server.", why));
    bool retried = true;
    std::thread worker([&] { retried = d->OfferRetry("Can't connect to download server.", why); });
    while (boxes.boxes().size() < 2)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    EXPECT_FALSE(retried);
    ASSERT_EQ(boxes.boxes().size(), 2u);
    for (const RecordedBox& box : boxes.boxes()) {
        EXPECT_EQ(box.text,
                  "Can't connect to download server.\nhttp://127.0.0.1:1/update_regular6/"
                  "update1.htm: Couldn't connect to server");
        EXPECT_EQ(box.title, "ORV Launcher");
        EXPECT_EQ(box.flags, platform::kMbSystemModal | kMbRetryClose);
    }
}

// The reason's line stays short: a long one loses its start, where the context is,
// and keeps its cause; it is never cut inside a character.
TEST_F(LauncherTest, ReasonLineKeepsTheCauseOfALongReason) {
    const std::string cause = "Couldn't connect to server";
    struct Case {
        std::string context;
        std::string line;
    };
    const std::string longContext = "http://example.com/" + std::string(200, 'a');
    const std::string longMessage = longContext + ": " + cause;
    const Case cases[] = {
        {"", cause},
        {"x", "x: " + cause},
        {longContext, "..." + longMessage.substr(longMessage.size() - (kReasonLineMax - 3))},
    };
    for (const Case& c : cases) {
        platform::Error e(platform::Error::Kind::kNetwork, cause);
        e.In(c.context);
        EXPECT_EQ(ReasonLine(e), c.line);
    }
    // Three-byte characters, placed so that the cut falls inside one.
    std::string koreanContext;
    for (int i = 0; i < 100; ++i)
        koreanContext += "\xED\x95\x9C";
    koreanContext += "z";
    platform::Error e(platform::Error::Kind::kNetwork, cause);
    e.In(koreanContext);
    const std::string line = ReasonLine(e);
    EXPECT_LE(line.size(), kReasonLineMax);
    EXPECT_EQ(line.rfind(cause), line.size() - cause.size());
    EXPECT_TRUE(platform::IsValidUtf8(line)) << line;
}

// A double click on Start whose second click waits in the queue while the first
// one's handler runs: the launcher has ended by then and starts the game only once.
TEST_F(LauncherTest, SecondStartClickAfterTheEndRunsNothing) {
    apptest::WriteConfigBin(dir, 10097);
    dir.Write("ORV.EXE", "#!/bin/sh\necho started >> runs.log\n");
    std::filesystem::permissions(dir.File("ORV.EXE"), std::filesystem::perms::owner_all);
    std::vector<std::string> args = {dir.path() + "/orv-launcher"};
    std::vector<char*> argv = {args[0].data()};
    SetLauncherArguments(1, argv.data());
    MessageBoxRecorder boxes;
    auto d = CreatedDialog();
    d->show();
    d->m_btnStart->show();
    QTest::mouseClick(d->m_btnStart, Qt::LeftButton);
    ASSERT_TRUE(d->IsEnded());
    QTest::mouseClick(d->m_btnStart, Qt::LeftButton);
    // Nor does a late close hot-spot click or Escape turn the result into a cancel.
    QTest::mouseClick(d.get(), Qt::LeftButton, Qt::NoModifier, QPoint(605, 5));
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->Result(), dlg::kIdOk);
    for (int i = 0; i < 100 && !dir.Exists("runs.log"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(dir.Read("runs.log"), "started\n");
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(LauncherTest, CloseHotSpotInTheTopRightCorner) {
    struct Case {
        int x, y;
        bool closes;
    };
    const Case cases[] = {{600, 10, true}, {598, 10, false}, {600, 16, false},
                          {599, 15, true}, {613, 0, true},   {599, 16, false}};
    for (const auto& c : cases) {
        apptest::ResetLauncherState();
        auto d = CreatedDialog();
        d->show();
        QTest::mouseClick(d.get(), Qt::LeftButton, Qt::NoModifier, QPoint(c.x, c.y));
        EXPECT_EQ(d->IsEnded(), c.closes) << c.x << "," << c.y;
        if (c.closes) {
            EXPECT_EQ(d->Result(), dlg::kIdCancel);
            EXPECT_EQ(GameConfig.nServerIndex, -1);  // taken from the empty server list
        }
    }
}

void Move(QWidget* w, QPoint at, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
    QMouseEvent ev(QEvent::MouseMove, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::NoButton,
                   buttons, mods);
    QCoreApplication::sendEvent(w, &ev);
}

TEST_F(LauncherTest, DraggingTheBackgroundMovesTheWindow) {
    auto d = CreatedDialog();
    d->show();
    const QPoint start = d->pos();
    // Shift or the right button never arm a drag.
    Move(d.get(), QPoint(50, 50), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(g_ptDragAnchor.x(), -1);
    Move(d.get(), QPoint(50, 50), Qt::RightButton, Qt::NoModifier);
    EXPECT_EQ(g_ptDragAnchor.x(), -1);
    Move(d.get(), QPoint(50, 50), Qt::LeftButton | Qt::RightButton, Qt::NoModifier);
    EXPECT_EQ(g_ptDragAnchor.x(), -1);
    EXPECT_EQ(d->pos(), start);

    // The left button alone arms it at the pressed point; moving drags the window.
    QTest::mousePress(d.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(g_ptDragAnchor, QPoint(50, 50));
    Move(d.get(), QPoint(80, 70), Qt::LeftButton, Qt::NoModifier);
    EXPECT_EQ(d->pos(), start + QPoint(30, 20));
    QTest::mouseRelease(d.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_FALSE(d->IsEnded());
}

// The status line and the progress bars sit in one place with a notice page and in
// another without; the background draws no slot for them that could be left empty.
TEST_F(LauncherTest, BackgroundHasNoEmptySlotsForTheStatusLineAndBars) {
    auto d = CreatedDialog();
    const QImage background(QString::fromLatin1(kBackgroundImage));
    ASSERT_EQ(background.size(), QSize(624, 516));
    // Where the notice layout puts the status line and the two bars.
    for (const QRect r :
         {QRect(125, 405, 125, 13), QRect(125, 429, 314, 8), QRect(125, 444, 314, 8)}) {
        std::set<QRgb> colours;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x)
                colours.insert(background.pixel(x, y));
        }
        // The textured stone panel, not a flat groove.
        EXPECT_GE(colours.size(), 8u) << r.x() << "," << r.y();
    }
}

TEST_F(LauncherTest, StatusLineDrawing) {
    // Before the dialog exists nothing is drawn or remembered.
    DrawStatusText("early");
    EXPECT_STREQ(g_szDrawnStatusText, "");
    EXPECT_EQ(g_nStatusDrawCount, 0);

    auto d = CreatedDialog();
    DrawStatusText("Downloading file (a.zip)");
    DrawStatusText("Downloading file (a.zip)");
    EXPECT_EQ(g_nStatusDrawCount, 1);  // an unchanged text is not drawn again
    DrawStatusText(nullptr);
    EXPECT_EQ(g_nStatusDrawCount, 2);  // null draws the last text again
    EXPECT_STREQ(g_szDrawnStatusText, "Downloading file (a.zip)");

    const std::string longText(300, 'x');
    DrawStatusText(longText.c_str());
    EXPECT_EQ(std::string(g_szDrawnStatusText), longText.substr(0, 255));

    // A UTF-8 text is cut before the character that does not fit, not inside it.
    const std::string korean = std::string(254, 'a') + "\xED\x95\x9C";  // 254 + "한"
    DrawStatusText(korean.c_str());
    EXPECT_EQ(std::string(g_szDrawnStatusText), std::string(254, 'a'));

    // The timer draws the worker's text, under the status lock.
    SetStatusText("from the worker");
    d->OnTimer();
    EXPECT_STREQ(g_szDrawnStatusText, "from the worker");
}

TEST_F(LauncherTest, TimerRestoresAMinimisedWindow) {
    auto d = CreatedDialog();
    d->showMinimized();
    ASSERT_TRUE(d->windowState() & Qt::WindowMinimized);
    d->OnTimer();
    EXPECT_FALSE(d->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(d->isVisible());
}

TEST_F(LauncherTest, CloseRequestStopsDownloadsAndCancels) {
    apptest::WriteConfigBin(dir, 10097);
    auto d = CreatedDialog();
    g_bPatchActive = 1;
    GameConfig.nServerIndex = 3;
    d->close();
    EXPECT_EQ(g_bPatchActive, 0);
    EXPECT_TRUE(d->IsEnded());
    EXPECT_EQ(d->Result(), dlg::kIdCancel);
    EXPECT_EQ(GameConfig.nServerIndex, -1);
    // Cancelling does not save.
    EXPECT_EQ(apptest::ConfigField(dir, 5), 0);
}

TEST_F(LauncherTest, LanguageListOrderSelectionAndSave) {
    apptest::WriteConfigBin(dir, 10097, 6);
    auto d = CreatedDialog();
    EXPECT_FALSE(Visible(*d, kIdLanguageCombo));
    d->FillLanguageCombo();
    QComboBox* box = d->m_cbLanguage;
    const QStringList expected = {"English", "Português", "中文 (繁體)", "中文 (简体)",
                                  "Español", "Türkçe",    "polski"};
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(box->currentIndex(), 4);

    // The user picks Português: saved at once.
    box->setCurrentIndex(1);
    emit box->activated(1);
    EXPECT_EQ(GameConfig.nLanguage, 3);
    EXPECT_EQ(apptest::ConfigField(dir, 15), 3);
}

TEST_F(LauncherTest, LanguageNotOfferedShowsTheFirstWithoutSaving) {
    apptest::WriteConfigBin(dir, 10097, 1);
    auto d = CreatedDialog();
    d->FillLanguageCombo();
    EXPECT_EQ(d->m_cbLanguage->currentIndex(), 0);
    EXPECT_EQ(GameConfig.nLanguage, 1);
    EXPECT_EQ(apptest::ConfigField(dir, 15), 1);
}

}  // namespace
