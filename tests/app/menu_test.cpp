// The launcher's menu: the speed limit and its settings file, "Verify and repair
// game files" through its hook, and the ways the menu opens (a right-click, the
// mark in the title strip) without covering the design's controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/launchermenu.h"
#include "app/orvupgradedlg.h"
#include "app/webbrowser2.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/runmodal.h"
#include "update/launchersettings.h"
#include "update/launcherstate.h"
#include "update/ratelimit.h"

using testing_support::MessageBoxRecorder;
using testing_support::ScratchInstallDir;

namespace {

QAction* Find(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

QMenu* SpeedMenu(QMenu* menu) {
    QAction* a = Find(menu, QString::fromUtf8(launchermenu::kSpeedLimitText));
    return a ? a->menu() : nullptr;
}

QStringList Texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

QString Checked(QMenu* menu) {
    for (QAction* a : menu->actions()) {
        if (a->isChecked())
            return a->text();
    }
    return {};
}

class MenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        apptest::ResetLauncherState();
        CWebBrowser2::SetEngineEnabled(false);
        CORVUpgradeDlg::s_sleep = [](int) {};
        transfer::SharedLimiter().SetRate(0);
        askedWith.reset();
        launchermenu::g_askCustomRate = [this](QWidget*, uint64_t current) {
            askedWith = current;
            return answer;
        };
    }
    void TearDown() override {
        CWebBrowser2::SetEngineEnabled(true);
        launchermenu::g_verifyAndRepair = nullptr;
        transfer::SharedLimiter().SetRate(0);
    }
    std::unique_ptr<CORVUpgradeDlg> CreatedDialog() {
        auto d = std::make_unique<CORVUpgradeDlg>();
        EXPECT_TRUE(d->Create());
        d->UpdateData(false);
        g_pLauncherDlg = d.get();
        EXPECT_EQ(LoadGameConfig(), 1);
        return d;
    }

    ScratchInstallDir dir;
    std::optional<uint64_t> answer;
    std::optional<uint64_t> askedWith;
};

TEST_F(MenuTest, SpeedLimitEntriesSetTheCapAndKeepItInTheSettingsFile) {
    auto d = CreatedDialog();
    std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(*d));
    EXPECT_EQ(Texts(menu.get()), (QStringList{QString::fromUtf8("Download speed limit\u2026"),
                                              "Verify and repair game files"}));
    QMenu* speed = SpeedMenu(menu.get());
    ASSERT_TRUE(speed);
    EXPECT_EQ(Texts(speed), (QStringList{"Unlimited", "512 KB/s", "1 MB/s", "2 MB/s", "5 MB/s", "-",
                                         QString::fromUtf8("Custom\u2026")}));
    EXPECT_EQ(Checked(speed), "Unlimited");

    Find(speed, "2 MB/s")->trigger();
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 2u << 20);
    auto kept = transfer::LoadLauncherSettings();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->downloadLimit, 2u << 20);
    EXPECT_EQ(dir.Read("Config.bin").size(), 32u) << "Config.bin stays the game's";

    // Custom: the player's own figure, shown with the entry from then on.
    menu.reset(launchermenu::BuildMenu(*d));
    speed = SpeedMenu(menu.get());
    EXPECT_EQ(Checked(speed), "2 MB/s");
    answer = 300 * 1024;
    Find(speed, QString::fromUtf8("Custom\u2026"))->trigger();
    EXPECT_EQ(askedWith, 2u << 20);
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 300u * 1024);
    EXPECT_NE(dir.Read(transfer::kLauncherSettingsFile).find("DownloadSpeedLimit=300K"),
              std::string::npos);
    menu.reset(launchermenu::BuildMenu(*d));
    speed = SpeedMenu(menu.get());
    EXPECT_EQ(Checked(speed), QString::fromUtf8("Custom\u2026 (300 KB/s)"));

    // Cancelled: nothing changes.
    answer.reset();
    Find(speed, QString::fromUtf8("Custom\u2026 (300 KB/s)"))->trigger();
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 300u * 1024);

    Find(speed, "Unlimited")->trigger();
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 0u);
    kept = transfer::LoadLauncherSettings();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->downloadLimit, 0u);
}

TEST_F(MenuTest, ACapThatCannotBeSavedStillHoldsAndSaysWhy) {
    auto d = CreatedDialog();
    std::filesystem::create_directory(dir.File(transfer::kLauncherSettingsFile));
    MessageBoxRecorder boxes;
    std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(*d));
    Find(SpeedMenu(menu.get()), "1 MB/s")->trigger();
    EXPECT_EQ(transfer::SharedLimiter().Rate(), 1u << 20);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text.rfind(std::string(launchermenu::kNotSavedText) + "\n", 0), 0u)
        << boxes.boxes()[0].text;
    EXPECT_NE(boxes.boxes()[0].text.find("orv-launcher.ini"), std::string::npos);
}

TEST_F(MenuTest, VerifyRunsThroughItsHookOnlyWhenNothingElseWrites) {
    apptest::WriteSettings(dir, apptest::kDeadServer);
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes;
    int started = 0;
    CORVUpgradeDlg d;
    dialogtest::RunModal(
        d,
        [&] {
            // Without a hook the entry is there, greyed.
            std::unique_ptr<QMenu> menu(launchermenu::BuildMenu(d));
            QAction* verify = Find(menu.get(), "Verify and repair game files");
            ASSERT_TRUE(verify);
            EXPECT_FALSE(verify->isEnabled());

            launchermenu::g_verifyAndRepair = [&](CORVUpgradeDlg& dialog) {
                EXPECT_EQ(&dialog, &d);
                ++started;
            };
            ASSERT_TRUE(apptest::WaitForStartup(d));
            ASSERT_TRUE(dlg::WaitForWorkers(20000));
            menu.reset(launchermenu::BuildMenu(d));
            verify = Find(menu.get(), "Verify and repair game files");
            ASSERT_TRUE(verify->isEnabled());
            verify->trigger();
            EXPECT_EQ(started, 1);

            // Not beside a worker that writes the installation.
            std::atomic<bool> release{false};
            dlg::BeginWorkerThread([&] {
                while (!release.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
            menu.reset(launchermenu::BuildMenu(d));
            verify = Find(menu.get(), "Verify and repair game files");
            EXPECT_FALSE(verify->isEnabled());
            verify->trigger();
            EXPECT_EQ(started, 1);
            release = true;
            EXPECT_TRUE(dlg::WaitForWorkers(5000));
        },
        dlg::kIdCancel);
    EXPECT_EQ(started, 1);
}

TEST_F(MenuTest, OpensOnARightClickAndOnTheMarkWhichCoversNoControl) {
    auto d = CreatedDialog();
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));

    auto* mark = d->findChild<QWidget*>("menuMark");
    ASSERT_TRUE(mark);
    auto check = [&](const char* layout) {
        const QRect r = mark->geometry();
        EXPECT_TRUE(mark->isVisible()) << layout;
        // In the title strip, left of the close corner (x from g_nSkinWidth - 16).
        EXPECT_LT(r.bottom(), 15) << layout;
        EXPECT_LT(r.right(), d->width() - 16) << layout;
        for (int id : {kIdBrowser, kIdProgTotal, kIdStart, kIdConfig, kIdClose, kIdProgFile,
                       kIdLanguageCombo})
            EXPECT_FALSE(r.intersects(d->GetDlgItem(id)->geometry())) << layout << " " << id;
    };
    check("template");
    LayOutForNotice(d.get());
    check("notice");

    auto openAndClose = [&](const std::function<void()>& open) {
        open();
        QWidget* popup = nullptr;
        for (int i = 0; i < 50 && !popup; ++i) {
            QTest::qWait(10);
            popup = QApplication::activePopupWidget();
        }
        auto* menu = qobject_cast<QMenu*>(popup);
        EXPECT_TRUE(menu);
        if (!menu)
            return QStringList();
        const QStringList texts = Texts(menu);
        menu->close();
        QTest::qWait(10);
        return texts;
    };
    const QStringList expected{QString::fromUtf8("Download speed limit\u2026"),
                               "Verify and repair game files"};
    EXPECT_EQ(openAndClose([&] {
                  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(300, 420),
                                      d->mapToGlobal(QPoint(300, 420)));
                  QApplication::sendEvent(d.get(), &e);
              }),
              expected);
    EXPECT_EQ(openAndClose([&] { QTest::mouseClick(mark, Qt::LeftButton); }), expected);
    // The keyboard's menu key.
    EXPECT_EQ(openAndClose([&] {
                  QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0),
                                      d->mapToGlobal(QPoint(0, 0)));
                  QApplication::sendEvent(d.get(), &e);
              }),
              expected);
    d->hide();
}

}  // namespace
