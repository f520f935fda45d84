// The start-up sequence that the window and orv-patch share, through a front end
// that records each of its steps: their order, where the sequence stops, and what
// it hands to the manifest check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/gameconfig.h"
#include "platform/installdir.h"
#include "platform/installlock.h"
#include "platform/msgbox.h"
#include "platform/testhooks.h"
#include "tests/app/apptestsupport.h"
#include "update/launcherstate.h"
#include "update/noticelayout.h"
#include "update/patchwindow.h"
#include "update/startup.h"
#include "update/upgrade.h"

using testing_support::ForkedChild;
using testing_support::MessageBoxRecorder;
using testing_support::ScratchInstallDir;

namespace {

std::string CurrentDir() {
    return std::filesystem::current_path().string();
}

// Records every step as one line. The steps that may leave the installation
// directory do so, so that the sequence is seen to enter it again.
class RecordingFrontEnd : public StartupFrontEnd, public INoticeLayout, public IPatchWindow {
  public:
    RecordingFrontEnd(const CUpgrade& upgrade, std::string installDir)
        : upgrade_(upgrade), installDir_(std::move(installDir)) {}

    void PrepareWindow() override {
        Add("prepare version " + std::to_string(GameConfig.nVersion));
        std::filesystem::current_path("/");
    }
    void ShowFirstStatus(const char* text) override { Add(std::string("status ") + text); }
    void FillLanguageList() override { Add("languages"); }
    void StartTimer() override { Add("timer"); }
    bool CheckRunningGame() override {
        Add("running-game check");
        return gamePasses;
    }
    void SetTitle() override {
        Add("title");
        std::filesystem::current_path("/");
    }
    void Wait(int ms) override {
        Add("wait " + std::to_string(ms));
        lockedInWait = platform::InstallLock::HeldByThisProcess();
    }
    void SelectServer(int index) override { Add("server " + std::to_string(index)); }
    void ShowNotice(const char* url) override { Add(std::string("notice ") + url); }
    void StartWorker(const update::RunSet&, std::function<void()>) override {
        Add("worker, active " + std::to_string(g_bPatchActive.load()) + ", target " +
            std::to_string(upgrade_.nTargetVersion) + ", files " +
            std::to_string(upgrade_.nFileCount));
        lockedInWorker = platform::InstallLock::HeldByThisProcess();
    }

    // INoticeLayout: one line for the whole layout.
    void SetWindowPos(int, int, int, int, int, unsigned) override { Layout(); }
    void RemoveBrowserBorder() override { Layout(); }
    void MoveBrowser(int, int, int, int) override { Layout(); }

    // IPatchWindow: only the end matters before the worker runs.
    const CUpgrade& Upgrade() const override { return upgrade_; }
    void SetProgressRange(int, int, int) override {}
    void SetProgressPos(int, int) override {}
    void UpdateControl(int) override {}
    void ShowControl(int, int) override {}
    int MessageBox(const std::string& text, const std::string& title, unsigned flags) override {
        return platform::MessageBox(text, title, flags);
    }
    void EndDialog(int result) override { Add("end " + std::to_string(result)); }

    bool gamePasses = true;
    std::vector<std::string> steps;
    bool lockedInWait = false, lockedInWorker = false;

  private:
    // Each step notes when it finds itself outside the installation directory.
    void Add(std::string step) {
        if (CurrentDir() != installDir_)
            step += " (elsewhere)";
        steps.push_back(std::move(step));
    }
    void Layout() {
        if (steps.empty() || steps.back() != "layout")
            steps.push_back("layout");
    }

    const CUpgrade& upgrade_;
    std::string installDir_;
};

TEST(StartupSequence, StepsInOrderAndWhereEachOutcomeStops) {
    ScratchInstallDir dir;
    dir.Write("www/plain/update1.htm", "999\n10095 data_a.txt\n10097\n");
    dir.Write("www/notice/update1.htm", "999\nNOTIC 1 1 http://n.example/page.html\n");
    dir.Write("www/newer/update1.htm", "20000\n");
    apptest::HttpDir server(dir.path() + "/www");

    const std::vector<std::string> begun = {
        "prepare version 9990",
        "status Initializing game.",
        "languages",
        "timer",
        "running-game check",
        "title",
    };
    auto then = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = begun;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    struct Case {
        const char* name;
        std::string baseUrl;  // empty: no installation directory at all
        bool gamePasses;
        StartupResult result;
        std::vector<std::string> steps;
        std::vector<std::string> boxes;
        int patchActive;
    };
    // Boxes as "title: text"; the configuration store's and the manifest's own boxes
    // by their titles alone.
    const Case cases[] = {
        {"configuration unreadable",
         "",
         true,
         StartupResult::kConfigUnreadable,
         {},
         {"ERROR", "ORV Launcher: Can't read game configuration file. (Config.txt)"},
         0},
        {"a running game ends it before the title and the fetch",
         apptest::kDeadServer,
         false,
         StartupResult::kEnded,
         {"prepare version 9990", "status Initializing game.", "languages", "timer",
          "running-game check"},
         {},
         0},
        {"a failed manifest fetch starts no worker",
         apptest::kDeadServer,
         true,
         StartupResult::kUpdateCheckFailed,
         then({"wait 1000", "server 0"}),
         {"ORV Launcher: Can't connect to download server."},
         0},
        {"an installation too old ends through the window",
         server.Url("newer/"),
         true,
         StartupResult::kUpdateCheckFailed,
         then({"wait 1000", "server 0", "end 0"}),
         {"Error"},
         0},
        {"an update starts the worker with the list",
         server.Url("plain/"),
         true,
         StartupResult::kWorkerStarted,
         then({"wait 1000", "server 0", "worker, active 1, target 10097, files 1"}),
         {},
         1},
        {"a notice line lays out the window and names the page",
         server.Url("notice/"),
         true,
         StartupResult::kWorkerStarted,
         then({"wait 1000", "server 0", "layout", "notice http://n.example/page.html",
               "worker, active 1, target 9990, files 0"}),
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::ResetLauncherState();
        // Without a base URL the installation directory does not exist: nothing loads.
        const std::string installDir = c.baseUrl.empty() ? dir.File("missing") : dir.path();
        platform::SetInstallDirOverride(installDir);
        std::filesystem::current_path(dir.path());
        if (!c.baseUrl.empty()) {
            apptest::WriteSettings(dir, c.baseUrl);
            apptest::WriteConfigBin(dir, 999);
        }
        // Left over from an earlier run: the sequence clears it before the fetch.
        g_bHasNotice = 1;
        static CUpgrade upgrade;
        upgrade.nTargetVersion = 4711;
        RecordingFrontEnd frontEnd(upgrade, installDir);
        frontEnd.gamePasses = c.gamePasses;
        MessageBoxRecorder boxes;

        EXPECT_EQ(RunStartup(frontEnd, upgrade, &frontEnd, &frontEnd), c.result);
        EXPECT_EQ(frontEnd.steps, c.steps);
        // Each box's first line: a failed fetch's box has its reason on a second one.
        std::vector<std::string> seen;
        for (const auto& b : boxes.boxes()) {
            const std::string first = b.text.substr(0, b.text.find('\n'));
            seen.push_back(b.title == "ORV Launcher" ? b.title + ": " + first : b.title);
        }
        EXPECT_EQ(seen, c.boxes);
        EXPECT_EQ(g_bPatchActive.load(), c.patchActive);
        g_bPatchActive = 0;
    }
    platform::SetInstallDirOverride(dir.path());
}

// A directory without the game's files ends the sequence before anything is read
// or written there, with a box that names the directory; either file (in any case,
// even a broken link) lets it go on as before.
TEST(StartupSequence, ADirectoryWithoutTheGameSaysWhereItLookedAndWritesNothing) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // "link:" a broken symbolic link
        StartupResult result;
    } cases[] = {
        {"nothing of the game", {}, StartupResult::kNoGameFiles},
        {"other files only",
         {"orv-launcher", "Config.bin", "Settings"},
         StartupResult::kNoGameFiles},
        {"Settings.txt", {"settings.TXT"}, StartupResult::kContinue},
        {"ORV.EXE", {"orv.exe"}, StartupResult::kContinue},
        {"ORV.EXE as a broken link", {"link:ORV.EXE"}, StartupResult::kContinue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchInstallDir dir;
        apptest::ResetLauncherState();
        for (const std::string& file : c.files) {
            if (file.starts_with("link:"))
                std::filesystem::create_symlink("gone", dir.File(file.substr(5)));
            else
                dir.Write(file, file == "Config.bin" ? std::string(32, '\0') : "");
        }
        const std::vector<std::string> before = dir.List();
        static CUpgrade upgrade;
        RecordingFrontEnd frontEnd(upgrade, dir.path());
        MessageBoxRecorder boxes;
        EXPECT_EQ(BeginStartup(frontEnd), c.result);
        if (c.result == StartupResult::kNoGameFiles) {
            EXPECT_TRUE(frontEnd.steps.empty());
            ASSERT_EQ(boxes.boxes().size(), 1u);
            EXPECT_EQ(boxes.boxes()[0].text,
                      "The game's files are not here.\nneither "
                      "Settings.txt nor ORV.EXE is in " +
                          dir.path());
            EXPECT_EQ(boxes.boxes()[0].title, "ORV Launcher");
            EXPECT_EQ(boxes.boxes()[0].flags, platform::kMbSystemModal | platform::kMbOk);
            EXPECT_EQ(dir.List(), before);
        } else {
            EXPECT_EQ(frontEnd.steps.back(), "title");
            EXPECT_TRUE(boxes.boxes().empty());
        }
    }
}

// The two halves run one after the other give the same as RunStartup; the first
// stops before anything of the second.
TEST(StartupSequence, FirstHalfStopsBeforeTheWait) {
    ScratchInstallDir dir;
    apptest::ResetLauncherState();
    apptest::WriteSettings(dir, apptest::kDeadServer);
    apptest::WriteConfigBin(dir, 0);
    static CUpgrade upgrade;
    RecordingFrontEnd frontEnd(upgrade, dir.path());
    MessageBoxRecorder boxes;
    ASSERT_EQ(BeginStartup(frontEnd), StartupResult::kContinue);
    EXPECT_EQ(frontEnd.steps.back(), "title");
    EXPECT_EQ(frontEnd.steps[1], "status Checking Latest version.");
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(CurrentDir(), dir.path());  // entered again after the title
    EXPECT_EQ(FinishStartup(frontEnd, upgrade, nullptr, nullptr),
              StartupResult::kUpdateCheckFailed);
    EXPECT_EQ(frontEnd.steps.back(), "server 0");
}

// The installation lock is taken after the pause, before the manifest check writes
// Config.bin, held while the worker runs and given up when it returns.
TEST(StartupSequence, HoldsTheInstallationLockFromTheCheckUntilTheWorkerReturns) {
    ScratchInstallDir dir;
    dir.Write("www/update1.htm", "999\n10095\n");
    apptest::HttpDir server(dir.path() + "/www");
    apptest::ResetLauncherState();
    apptest::WriteSettings(dir, server.Url());
    apptest::WriteConfigBin(dir, 999);
    static CUpgrade upgrade;
    RecordingFrontEnd frontEnd(upgrade, dir.path());
    MessageBoxRecorder boxes;
    ASSERT_EQ(RunStartup(frontEnd, upgrade, nullptr, nullptr), StartupResult::kWorkerStarted);
    EXPECT_FALSE(frontEnd.lockedInWait);
    EXPECT_TRUE(frontEnd.lockedInWorker);
    EXPECT_FALSE(platform::InstallLock::HeldByThisProcess());
    EXPECT_TRUE(boxes.boxes().empty());
    g_bPatchActive = 0;
}

// A second run while another holds the installation: a box that names the other
// run, the end through the window, and nothing written.
TEST(StartupSequence, AnotherRunHoldingTheInstallationEndsItNamingThatRun) {
    ScratchInstallDir dir;
    dir.Write("www/update1.htm", "999\n10095 data_a.txt\n");
    apptest::HttpDir server(dir.path() + "/www");
    apptest::ResetLauncherState();
    apptest::WriteSettings(dir, server.Url());
    apptest::WriteConfigBin(dir, 999);
    const std::string configBefore = dir.Read("Config.bin");

    ForkedChild other([](ForkedChild& self) {
        auto lock = platform::InstallLock::Acquire("orv-patch", std::chrono::milliseconds(0));
        if (!lock)
            return 1;
        self.Tell();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(other.Await());
    platform::testhooks::SetInstallLockWait(std::chrono::milliseconds(300));

    static CUpgrade upgrade;
    RecordingFrontEnd frontEnd(upgrade, dir.path());
    MessageBoxRecorder boxes;
    EXPECT_EQ(RunStartup(frontEnd, upgrade, &frontEnd, &frontEnd), StartupResult::kBusy);
    platform::testhooks::SetInstallLockWait(platform::InstallLock::kDefaultWait);
    other.Tell();
    EXPECT_EQ(other.Wait(), 0);

    ASSERT_GE(frontEnd.steps.size(), 3u);
    const std::vector<std::string> last(frontEnd.steps.end() - 3, frontEnd.steps.end());
    EXPECT_EQ(last, (std::vector<std::string>{"wait 1000", "server 0", "end 0"}));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, std::string(kBusyText) +
                                         "\nthe installation is in use by orv-patch (process " +
                                         std::to_string(other.pid()) + ")");
    EXPECT_EQ(boxes.boxes()[0].title, "ORV Launcher");
    EXPECT_EQ(boxes.boxes()[0].flags, platform::kMbSystemModal);
    EXPECT_EQ(dir.Read("Config.bin"), configBefore);
    EXPECT_FALSE(dir.Exists("TEMP.txt"));
    EXPECT_EQ(g_bPatchActive.load(), 0);
    EXPECT_TRUE(server.Requests().empty()) << "the manifest was fetched";
}

}  // namespace
