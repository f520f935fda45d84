// orv-launcher: brings the game up to date and starts it.
#include <QApplication>
#include <cstdio>

#include "app/displaycheck.h"
#include "app/gamelaunch.h"
#include "app/launchermenu.h"
#include "app/orvupgradeapp.h"
#include "app/orvupgradedlg.h"
#include "app/qtdialogs.h"
#include "app/webbrowser2.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "configdlg/configuredlg.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/repaircommand.h"

namespace {

constexpr char kRepairFailedText[] = "Can't verify the game files.";

// "Verify and repair game files" from the window's menu: the check and repair run
// on a worker thread with their progress in the status line; the outcome is told
// in a box (each file's line in the run log).
void VerifyAndRepair(CORVUpgradeDlg& dialog) {
    dlg::BeginWorkerThread([&dialog] {
        g_bPatchActive = 1;
        auto result = repair::VerifyAndRepairGame(dialog, repair::GameCheckMode::kRepair);
        if (!result) {
            if (result.error().IsCancelled())
                return;
            platform::Log("verify and repair failed: %s", result.error().Message().c_str());
            dialog.MessageBox(std::string(kRepairFailedText) + "\n" + ReasonLine(result.error()),
                              GameConfig.szCaption, platform::kMbOk);
            return;
        }
        for (const std::string& line : result->lines)
            platform::Log("verify and repair: %s", line.c_str());
        const std::string summary = result->lines.empty() ? "" : result->lines.back();
        dialog.MessageBox(summary, GameConfig.szCaption, platform::kMbOk);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The command line belongs to the game; Qt must not take options out of it.
    SetLauncherArguments(argc, argv);
    platform::LogBegin("orv-launcher");
    if (const std::string missing = MissingDisplay(); !missing.empty()) {
        std::fprintf(stderr, "orv-launcher: %s\n", missing.c_str());
        platform::LogEnd(missing);
        return 1;
    }
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};

    CWebBrowser2::PrepareApplication();
    QApplication app(qtArgc, qtArgv);
    InstallQtDialogHandlers();
    CORVUpgradeDlg::s_openConfigDialog = OpenConfigureDialog;
    launchermenu::g_verifyAndRepair = VerifyAndRepair;

    CORVUpgradeApp theApp;
    theApp.InitInstance();
    CORVUpgradeApp::EndProcess(0, theApp.Outcome());
}
