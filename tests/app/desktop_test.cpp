// The launcher on a player's desktop: where its window opens, the keyboard's focus
// marks, and a start without any display.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/orvupgradedlg.h"
#include "app/placement.h"
#include "app/skin.h"
#include "app/webbrowser2.h"
#include "config/gameconfig.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/xvfb.h"
#include "update/launcherstate.h"

using testing_support::ScratchInstallDir;

namespace {

TEST(Placement, CentredInTheWorkAreaWithTheTopStripAndCloseMarkInside) {
    struct Case {
        const char* name;
        QSize size;
        QRect area;
        QPoint at;
    };
    const Case cases[] = {
        {"fits: centred", {614, 515}, {0, 0, 1024, 768}, {205, 126}},
        {"a panel on top: centred below it", {614, 515}, {0, 40, 1024, 728}, {205, 146}},
        {"taller than the area: top at its top", {614, 515}, {0, 30, 1024, 400}, {205, 30}},
        {"wider than the area: right end inside", {614, 467}, {100, 0, 500, 768}, {-14, 150}},
        {"both: top right corner inside", {614, 515}, {0, 24, 600, 300}, {-14, 24}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlaceInWorkArea(c.size, c.area), c.at) << c.name;
}

// Every control the keyboard can reach shows that it has the focus.
TEST(FocusMarks, EveryReachableControlShowsTheFocus) {
    ScratchInstallDir dir;
    apptest::ResetLauncherState();
    CWebBrowser2::SetEngineEnabled(false);
    apptest::WriteConfigBin(dir, 10097);
    CORVUpgradeDlg d;
    ASSERT_TRUE(d.Create());
    g_pLauncherDlg = &d;
    ASSERT_EQ(LoadGameConfig(), 1);
    d.UpdateData(false);
    d.m_btnStart->SetImage(*g_hbmStart);
    d.m_btnConfig->SetImage(*g_hbmConfig);
    d.Item<dlg::ImageButton>(kIdClose)->SetImage(*g_hbmClose);
    d.m_cbLanguage->addItem("English");
    for (int id : {kIdStart, kIdConfig, kIdLanguageCombo})
        d.GetDlgItem(id)->show();
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // Nothing of the window has the focus: the pictures as they are.
    d.setFocus();
    QTest::qWait(50);
    for (int id : {kIdStart, kIdConfig, kIdClose, kIdLanguageCombo, kIdBrowser}) {
        SCOPED_TRACE(id);
        QWidget* w = d.GetDlgItem(id);
        d.setFocus();
        QTest::qWait(20);
        const QImage before = d.grab(w->geometry()).toImage();
        w->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        ASSERT_TRUE(w->hasFocus() || w->isAncestorOf(QApplication::focusWidget()));
        const QImage after = d.grab(w->geometry()).toImage();
        int changed = 0;
        for (int y = 0; y < before.height(); ++y) {
            for (int x = 0; x < before.width(); ++x)
                changed += before.pixel(x, y) != after.pixel(x, y);
        }
        // At least a ring of one pixel around the control.
        EXPECT_GE(changed, w->width() + w->height()) << "no visible focus mark";
    }
    CWebBrowser2::SetEngineEnabled(true);
}

// The real launcher on a screen shorter than its window, below a panel: its top
// strip, where it is dragged and closed, stays on the screen.
TEST(DesktopPlacement, WindowTallerThanTheWorkAreaKeepsItsTopStripOnScreen) {
    APPTEST_SKIP_WEBENGINE_UNDER_ASAN();
    apptest::Xvfb xvfb(800, 420);
    APPTEST_SKIP_WITHOUT_XVFB(xvfb);
    apptest::XDisplay x(xvfb.display());
    ScratchInstallDir dir;
    std::filesystem::copy_file(ORV_LAUNCHER_BINARY, dir.File("orv-launcher"));
    apptest::WriteSettings(dir, apptest::kDeadServer);
    apptest::WriteConfigBin(dir, 10094);
    // A panel of 30 pixels at the top, as a desktop announces it.
    QProcess xprop;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    xprop.setProcessEnvironment(env);
    xprop.start("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                          "0, 30, 800, 390"});
    ASSERT_TRUE(xprop.waitForFinished(10000));
    ASSERT_EQ(xprop.exitCode(), 0);

    QProcess launcher;
    apptest::StartOnDisplay(launcher, dir.File("orv-launcher"), dir.path(), xvfb.display());
    ASSERT_TRUE(launcher.waitForStarted(10000));
    const apptest::TopLevel window = x.WaitForWindow("ORV Launcher", 614, 515, 20000);
    launcher.kill();
    launcher.waitForFinished(5000);
    ASSERT_NE(window.id, 0u) << launcher.readAllStandardError().toStdString();
    EXPECT_EQ(window.y, 30);
    EXPECT_EQ(window.x, 93);
}

// Started where there is no display at all, the launcher says so in one line and
// ends with a failure, instead of aborting with the toolkit's report.
TEST(NoDisplay, OneLineAndAFailingExit) {
    ScratchInstallDir dir;
    std::filesystem::copy_file(ORV_LAUNCHER_BINARY, dir.File("orv-launcher"));
    struct Case {
        const char* name;
        const char* display;  // nullptr: unset
        const char* line;     // the start of the one line
    };
    const Case cases[] = {
        {"no display named", nullptr, "orv-launcher: no display: DISPLAY and WAYLAND_DISPLAY"},
        {"a display that is not there", ":4711", "orv-launcher: cannot open display :4711"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        if (c.display)
            env.insert("DISPLAY", c.display);
        launcher.setProcessEnvironment(env);
        launcher.setWorkingDirectory(QString::fromStdString(dir.path()));
        launcher.start(QString::fromStdString(dir.File("orv-launcher")), {});
        ASSERT_TRUE(launcher.waitForFinished(20000));
        EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launcher.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(launcher.readAllStandardError());
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.line))) << err.toStdString();
        // The run log keeps it too, for a start from a desktop entry.
        EXPECT_NE(dir.Read("orv-launcher.log").find(c.line + 14), std::string::npos);
    }
}

// --help and --version alone are the launcher's own: they print, succeed and touch
// nothing in the folder, with no display needed. Beside other arguments they are
// the game's, and the launcher starts as usual (here: to find no display).
TEST(OwnOptions, AloneTheyPrintAndLeaveTheFolderAsItWas) {
    struct Case {
        const char* name;
        QStringList args;
        int exitCode;
        std::string out;  // the start of standard output
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"--help", {"--help"}, 0, "usage: orv-launcher [GAME ARGUMENTS]\n", {"orv-launcher"}},
        {"--version",
         {"--version"},
         0,
         std::string("orv-launcher ") + ORV_VERSION + "\n",
         {"orv-launcher"}},
        {"--help with a game argument",
         {"--help", "-window"},
         1,
         "",
         {"orv-launcher", "orv-launcher.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchInstallDir dir;
        std::filesystem::copy_file(ORV_LAUNCHER_BINARY, dir.File("orv-launcher"));
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        launcher.setProcessEnvironment(env);
        launcher.setWorkingDirectory(QString::fromStdString(dir.path()));
        launcher.start(QString::fromStdString(dir.File("orv-launcher")), c.args);
        ASSERT_TRUE(launcher.waitForFinished(20000));
        EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launcher.exitCode(), c.exitCode);
        const std::string out = launcher.readAllStandardOutput().toStdString();
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        if (c.exitCode == 0) {
            EXPECT_TRUE(launcher.readAllStandardError().isEmpty());
        }
        EXPECT_EQ(dir.List(), c.files);
    }
}

}  // namespace
