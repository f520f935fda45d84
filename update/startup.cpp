#include "update/startup.h"

#include "config/gameconfig.h"
#include "platform/msgbox.h"
#include "update/launcherstate.h"
#include "update/upgrade.h"

StartupResult BeginStartup(StartupFrontEnd& frontEnd) {
    if (!LoadGameConfig()) {
        platform::MessageBox("Can't read game configuration file. (Config.txt)",
                             GameConfig.szCaption, platform::kMbSystemModal | platform::kMbOk);
        return StartupResult::kConfigUnreadable;
    }
    if (GameConfig.nVersion < 1000)
        GameConfig.nVersion *= 10;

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

    g_bHasNotice = 0;
    upgrade.Reset();
    upgrade.nTargetVersion = GameConfig.nVersion;
    if (!CheckForUpdates(upgrade, layout, window))
        return StartupResult::kUpdateCheckFailed;
    if (g_bHasNotice)
        frontEnd.ShowNotice(g_szNoticeUrl);

    g_bPatchActive = 1;
    frontEnd.StartWorker();
    return StartupResult::kWorkerStarted;
}

StartupResult RunStartup(StartupFrontEnd& frontEnd, CUpgrade& upgrade, INoticeLayout* layout,
                         IPatchWindow* window) {
    const StartupResult begun = BeginStartup(frontEnd);
    if (begun != StartupResult::kContinue)
        return begun;
    return FinishStartup(frontEnd, upgrade, layout, window);
}
