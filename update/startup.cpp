#include "update/startup.h"
#include "manifest/manifestline.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "config/gameconfig.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "platform/names.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/preloadrun.h"
#include "update/runupdate.h"
#include "update/upgrade.h"

void StartupFrontEnd::StartWorker(const update::RunSet&, std::function<void()> run) {
    run();
}

platform::Status CheckGameDirectory() {
    const std::string dir = platform::InstallDirectory();
    if (DIR* listing = opendir(dir.c_str()))
        closedir(listing);
    else
        return {};
    for (const char* name : {"Settings.txt", "ORV.EXE"}) {
        // Whatever stands under the name (a link, even a broken one) makes this the
        // game's directory; what is wrong with it is said where it is used.
        struct stat st;
        if (lstat(platform::ResolveName(name, dir).c_str(), &st) == 0)
            return {};
    }
    return platform::Error(platform::Error::Kind::kIo,
                           "neither Settings.txt nor ORV.EXE is in " + dir, ENOENT);
}

StartupResult BeginStartup(StartupFrontEnd& frontEnd) {
    // Before anything is read or written there: Config.bin would be made anew.
    if (platform::Status here = CheckGameDirectory(); !here) {
        platform::Log("not the game's directory: %s", here.error().Message().c_str());
        platform::MessageBox(std::string(kNoGameFilesText) + "\n" + here.error().Message(),
                             GameConfig.szCaption, platform::kMbSystemModal | platform::kMbOk);
        return StartupResult::kNoGameFiles;
    }
    if (!LoadGameConfig()) {
        platform::MessageBox("Can't read game configuration file. (Config.txt)",
                             GameConfig.szCaption, platform::kMbSystemModal | platform::kMbOk);
        return StartupResult::kConfigUnreadable;
    }
    GameConfig.nVersion = manifest::ScaledVersion(GameConfig.nVersion);

    frontEnd.PrepareWindow();
    EnterInstallDir();
    frontEnd.ShowFirstStatus(GameConfig.nVersion != 0 ? "Initializing game."
                                                      : "Checking Latest version.");
    if (g_aOfferedLanguages[1] != 0)
        frontEnd.FillLanguageList();
    frontEnd.StartTimer();

    if (!frontEnd.CheckRunningGame())
        return StartupResult::kEnded;
    frontEnd.SetTitle();
    EnterInstallDir();
    return StartupResult::kContinue;
}

StartupResult FinishStartup(StartupFrontEnd& frontEnd, CUpgrade& upgrade, INoticeLayout* layout,
                            IPatchWindow* window) {
    frontEnd.Wait(kStartupSettleMs);
    frontEnd.SelectServer(GameConfig.nServerIndex);

    // Another run in the middle of an update must not find Config.bin rewritten
    // under it. A lock that cannot be had for another reason (a read-only
    // installation) is no reason to stop here: the manifest check's own save then
    // fails with the design's message.
    platform::InstallLock lock;
    if (auto taken = platform::InstallLock::Acquire(program_invocation_short_name)) {
        lock = std::move(*taken);
    } else if (taken.error().kind() == platform::Error::Kind::kBusy) {
        platform::Log("installation busy: %s", taken.error().Message().c_str());
        platform::MessageBox(std::string(kBusyText) + "\n" + ReasonLine(taken.error()),
                             GameConfig.szCaption, platform::kMbSystemModal);
        if (window)
            window->EndDialog(0);
        return StartupResult::kBusy;
    } else {
        platform::Log("going on without the installation lock: %s",
                      taken.error().Message().c_str());
    }

    // A pre-load of another process lets the kept parts go before this run uses
    // them, and none starts while it lasts.
    auto preloads = std::make_shared<platform::SideLock>();
    if (lock.held())
        *preloads = update::HoldOffPreloads();

    // What was read before the lock may be a version another run has raised since.
    ReadInstalledVersionUnderLock();
    g_bHasNotice = 0;
    upgrade.Reset();
    upgrade.nTargetVersion = GameConfig.nVersion;
    auto set = std::make_shared<update::RunSet>();
    if (!CheckForUpdates(upgrade, layout, window, nullptr, VersionWrite::kStore, set.get()))
        return StartupResult::kUpdateCheckFailed;
    if (g_bHasNotice)
        frontEnd.ShowNotice(g_szNoticeUrl);

    g_bPatchActive = 1;
    // The run owns its set and holds the installation until it has ended.
    auto held = std::make_shared<platform::InstallLock>(std::move(lock));
    frontEnd.StartWorker(*set, [window, set, held, preloads] {
        if (window)
            update::RunUpdate(*window, *set);
        preloads->Release();
        held->Release();
        if (window)
            window->RunEnded();
    });
    return StartupResult::kWorkerStarted;
}

StartupResult RunStartup(StartupFrontEnd& frontEnd, CUpgrade& upgrade, INoticeLayout* layout,
                         IPatchWindow* window) {
    const StartupResult begun = BeginStartup(frontEnd);
    if (begun != StartupResult::kContinue)
        return begun;
    return FinishStartup(frontEnd, upgrade, layout, window);
}
