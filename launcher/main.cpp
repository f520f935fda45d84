// orv-launcher: brings the game up to date and starts it.
#include <QApplication>
#include <cstdio>

#include "app/displaycheck.h"
#include "app/gamelaunch.h"
#include "app/orvupgradeapp.h"
#include "app/orvupgradedlg.h"
#include "app/qtdialogs.h"
#include "app/verifyrepair.h"
#include "app/webbrowser2.h"
#include "config/gameconfig.h"
#include "configdlg/configuredlg.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "update/launcherstate.h"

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
    CORVUpgradeDlg::s_verifyAndRepair = StartVerifyAndRepair;

    CORVUpgradeApp theApp;
    theApp.InitInstance();
    CORVUpgradeApp::EndProcess(0, theApp.Outcome());
}
