#include "app/orvupgradeapp.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "app/gamelaunch.h"
#include "app/orvupgradedlg.h"
#include "app/qtdialogs.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"

namespace {
// How long a stopping worker may take to finish the file it is writing.
constexpr int kWorkerGraceMs = 5000;
// A game that ends within this time after its start with an error has not started.
constexpr std::chrono::milliseconds kGameWatch{3000};
}  // namespace

bool CORVUpgradeApp::InitInstance() {
    // The dialog stays alive until the process ends: the worker holds it.
    auto* dialog = new CORVUpgradeDlg();
    dialog->DoModal();
    outcome_ = dialog->Outcome();
    if (const pid_t game = dialog->GamePid()) {
        const platform::Status watched = WatchGameStart(
            game, kGameWatch, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
        if (!watched) {
            outcome_ = "game ended at once: " + watched.error().Message();
            platform::MessageBox(GameEndedText(watched.error()), GameConfig.szCaption,
                                 platform::kMbSystemModal | platform::kMbOk);
        }
    }
    return false;
}

void CORVUpgradeApp::EndProcess(int code, const std::string& outcome) {
    g_bPatchActive = 0;
    SuppressDialogs();
    dlg::WaitForWorkers(kWorkerGraceMs);
    platform::LogEnd(outcome);
    std::fflush(nullptr);
    _exit(code);
}
