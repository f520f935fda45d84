// The window after a failure and under an expired update list: Close on the box
// leaves a Retry where Start stands, which runs the whole check again; a complete
// installation under an expired list shows Start and the game starts, while one
// that is behind stops with the expired box.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QPixmap>
#include <QTest>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/orvupgradedlg.h"
#include "app/skin.h"
#include "app/webbrowser2.h"
#include "app/workerthreads.h"
#include "platform/msgbox.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/runmodal.h"
#include "tests/update/listrewrite.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"
#include "transfer/httpclient.h"
#include "trust/signedlist.h"
#include "update/launcherstate.h"

using testing_support::MessageBoxRecorder;
using testing_support::ScratchInstallDir;

namespace {

using TempDir = update_test::ScratchDir;

std::string Status() {
    char text[kStatusTextSize];
    GetStatusText(text, sizeof text);
    return text;
}

bool Visible(const CORVUpgradeDlg& d, const QWidget* w) {
    return w && w->isVisibleTo(&d);
}

class RetryWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        apptest::ResetLauncherState();
        CWebBrowser2::SetEngineEnabled(false);
        CORVUpgradeDlg::s_sleep = [](int) {};
    }
    void TearDown() override { CWebBrowser2::SetEngineEnabled(true); }

    void RunStartup(CORVUpgradeDlg& d, const std::function<void()>& during) {
        dialogtest::RunModal(
            d,
            [&] {
                ASSERT_TRUE(apptest::WaitForStartup(d));
                during();
            },
            dlg::kIdCancel);
        EXPECT_TRUE(dlg::WaitForWorkers(20000));
    }

    ScratchInstallDir dir;
};

// The box's Close leaves the window with a Retry where Start stands; once the
// server has its manifest, Retry runs the check and the update to their end.
TEST_F(RetryWindowTest, AfterCloseOnTheBoxRetryStandsWhereStartDoesAndRunsTheCheckAgain) {
    TempDir served;
    update_test::ServerProcess nginx("nginx", served.path());
    apptest::WriteSettings(dir, nginx.Url("/"));
    apptest::WriteConfigBin(dir, 10094);
    MessageBoxRecorder boxes({platform::kIdCancel});
    CORVUpgradeDlg d;
    RunStartup(d, [&] {
        ASSERT_TRUE(apptest::WaitUntil([&] { return Visible(d, d.RetryButton()); }, 10000));
        EXPECT_FALSE(Visible(d, d.GetDlgItem(kIdStart)));
        EXPECT_EQ(d.RetryButton()->geometry(), d.GetDlgItem(kIdStart)->geometry());
        EXPECT_EQ(d.RetryButton()->text(), "Retry");

        served.Write("update1.htm", "10050\n10095 sound_b.txt\n");
        served.Write("sound_b.txt", "bravo");
        QTest::mouseClick(const_cast<dlg::ImageButton*>(d.RetryButton()), Qt::LeftButton);
        ASSERT_TRUE(apptest::WaitUntil([&] { return Visible(d, d.GetDlgItem(kIdStart)); }, 15000));
        EXPECT_FALSE(Visible(d, d.RetryButton()));
    });
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text,
              "Can't connect to download server.\nthe server has no such file (404)");
    EXPECT_EQ(dir.Read("sound/b.txt"), "bravo");
    EXPECT_EQ(apptest::ConfigField(dir, 0), 10095);
}

update_test::ToolResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORV_PUBLISH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return update_test::RunTool(argv);
}

int64_t ModifiedNs(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TEST_F(RetryWindowTest, AnExpiredListShowsStartOverACompleteInstallationAndStopsOneBehind) {
    TempDir keys, served;
    ASSERT_EQ(
        Publish({"keygen", "--secret", keys.File("a.key"), "--public", keys.File("a.pub")}).status,
        0);
    served.Write("update1.htm", "10050\n10095 sound_b.txt\n");
    served.Write("sound_b.txt", "bravo");
    ASSERT_EQ(Publish({"sign", "--key", keys.File("a.key"), served.path()}).status, 0);
    update_test::ServerProcess nginx("nginx", served.path());
    apptest::WriteSettings(dir, nginx.Url("/"));
    apptest::WriteConfigBin(dir, 10094);
    dir.Write("publisher.pub", keys.Read("a.pub"));
    ASSERT_EQ(update_test::RunTool({ORV_PATCH_TOOL, "--dir", dir.path()}).status, 0);
    ASSERT_EQ(apptest::ConfigField(dir, 0), 10095);

    // Signed again with an expiry in the past: a publisher who forgot to sign in time.
    update_test::RewriteList(served.File("update1.sig"), keys.File("a.key"),
                             [](trust::SignedList& list) {
                                 list.expires = 1622505600;
                                 ++list.serial;
                             });
    dir.Write("ORV.EXE", "#!/bin/sh\necho started > started.tmp\nmv started.tmp started.txt\n");
    std::filesystem::permissions(dir.File("ORV.EXE"), std::filesystem::perms::owner_all);

    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "installation behind" : "complete installation");
        apptest::ResetLauncherState();
        CORVUpgradeDlg::s_sleep = [](int) {};
        if (behind)
            apptest::WriteConfigBin(dir, 10094);
        const int64_t config = ModifiedNs(dir.File("Config.bin"));
        MessageBoxRecorder boxes;
        CORVUpgradeDlg d;
        RunStartup(d, [&] {
            if (behind) {
                ASSERT_TRUE(apptest::WaitUntil([&] { return Visible(d, d.RetryButton()); }, 10000));
                EXPECT_FALSE(Visible(d, d.GetDlgItem(kIdStart)));
                return;
            }
            ASSERT_TRUE(
                apptest::WaitUntil([&] { return Visible(d, d.GetDlgItem(kIdStart)); }, 10000));
            EXPECT_EQ(Status(), "Update list expired: playing 10.095 as installed");
            ASSERT_TRUE(
                apptest::WaitUntil([&] { return Visible(d, d.GetDlgItem(kIdConfig)); }, 2000));
            EXPECT_FALSE(Visible(d, d.RetryButton()));
            // Nothing written by the check (Start then saves the player's choices).
            EXPECT_EQ(ModifiedNs(dir.File("Config.bin")), config);
            d.OnStart();
        });
        if (behind) {
            EXPECT_EQ(ModifiedNs(dir.File("Config.bin")), config);
        }
        EXPECT_EQ(dir.Read("sound/b.txt"), "bravo");
        if (behind) {
            ASSERT_EQ(boxes.boxes().size(), 1u);
            EXPECT_EQ(boxes.boxes()[0].text.rfind("The patch list has expired.(update1.sig)\n", 0),
                      0u)
                << boxes.boxes()[0].text;
            EXPECT_EQ(apptest::ConfigField(dir, 0), 10094);
        } else {
            EXPECT_TRUE(boxes.boxes().empty());
            for (int i = 0; i < 100 && !dir.Exists("started.txt"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(dir.Exists("started.txt")) << "the game did not start";
            EXPECT_EQ(apptest::ConfigField(dir, 0), 10095);
        }
    }
}

// The seconds in a line that is `prefix` then "N s"; -1 for another line.
int SecondsAfter(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 3 ||
        line.compare(line.size() - 2, 2, " s") != 0)
        return -1;
    return std::atoi(line.c_str() + prefix.size());
}

// The window as drawn, kept in artifacts/ of the build.
void KeepPicture(CORVUpgradeDlg& d, const std::string& name) {
    std::filesystem::create_directories(ORV_ARTIFACT_DIR);
    const std::string path = std::string(ORV_ARTIFACT_DIR) + "/" + name;
    EXPECT_TRUE(d.grab().save(QString::fromStdString(path)));
    std::printf("screenshot: %s\n", path.c_str());
}

// The status line waits truthfully: while nothing answers the manifest's request
// it counts the seconds; while a download is stalled it counts those since the
// last byte, never showing the speed it had.
TEST_F(RetryWindowTest, TheStatusLineCountsTheWaitForASilentServerAndAStall) {
    const transfer::HttpLimits saved = transfer::GetHttpLimits();
    transfer::HttpLimits limits = saved;
    limits.manifestSeconds = 6;
    transfer::SetHttpLimits(limits);
    {
        update_test::SilentServer silent;
        apptest::WriteSettings(dir, silent.Url("/update_regular6/"));
        apptest::WriteConfigBin(dir, 10094);
        MessageBoxRecorder boxes({platform::kIdCancel});
        CORVUpgradeDlg d;
        // While the check runs (not once it has ended, as RunStartup waits for).
        dialogtest::RunModal(
            d,
            [&] {
                // The window draws the line on its one-second timer: some second is shown.
                ASSERT_TRUE(apptest::WaitUntil(
                    [] {
                        return SecondsAfter(g_szDrawnStatusText,
                                            "Connecting to 127.0.0.1\xE2\x80\xA6 ") >= 2;
                    },
                    8000))
                    << g_szDrawnStatusText;
                EXPECT_FALSE(d.Startup()->Finished());
                KeepPicture(d, "launcher_connecting.png");
                ASSERT_TRUE(apptest::WaitUntil([&] { return Visible(d, d.RetryButton()); }, 10000));
                // Once the wait is over the line no longer counts it.
                EXPECT_TRUE(apptest::WaitUntil(
                    [] { return std::string(g_szDrawnStatusText).rfind("Connecting", 0) != 0; },
                    3000))
                    << g_szDrawnStatusText;
            },
            dlg::kIdCancel);
        EXPECT_TRUE(dlg::WaitForWorkers(20000));
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text, "Can't connect to download server.\nno answer in 6 s");
    }
    {
        apptest::ResetLauncherState();
        CORVUpgradeDlg::s_sleep = [](int) {};
        TempDir served;
        served.Write("update1.htm", "10050\n10095 data_big.bin\n");
        served.Write("data_big.bin", std::string(400 * 1024, 'b'));
        // 64 KB, then nothing.
        update_test::ServerProcess fault("fault", served.path(), {"--rule", "big=stall=65536"});
        apptest::WriteSettings(dir, fault.Url("/"));
        apptest::WriteConfigBin(dir, 10094);
        MessageBoxRecorder boxes({platform::kIdCancel});
        CORVUpgradeDlg d;
        RunStartup(d, [&] {
            ASSERT_TRUE(apptest::WaitUntil(
                [] {
                    return SecondsAfter(g_szDrawnStatusText,
                                        "data/big.bin  64.0 / 400.0 KB  stalled: nothing for ") >=
                           4;
                },
                15000))
                << g_szDrawnStatusText;
            KeepPicture(d, "launcher_stalled.png");
            d.OnClose();  // the player closes the window: the stalled download ends
        });
    }
    transfer::SetHttpLimits(saved);
}

}  // namespace
