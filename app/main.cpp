// orv-launcher: brings the game up to date and starts it.
#include <QApplication>

#include "app/gamelaunch.h"
#include "app/orvupgradeapp.h"
#include "app/orvupgradedlg.h"
#include "app/qtdialogs.h"
#include "app/webbrowser2.h"
#include "configdlg/configuredlg.h"

int main(int argc, char** argv) {
    // The command line belongs to the game; Qt must not take options out of it.
    SetLauncherArguments(argc, argv);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};

    CWebBrowser2::PrepareApplication();
    QApplication app(qtArgc, qtArgv);
    InstallQtDialogHandlers();
    CORVUpgradeDlg::s_openConfigDialog = OpenConfigureDialog;

    CORVUpgradeApp theApp;
    theApp.InitInstance();
    CORVUpgradeApp::EndProcess(0);
}
