// orv-launcher: brings the game up to date and starts it.
#include <QApplication>
#include <cstdio>
#include <string>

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

namespace {

// Alone on the command line, --help and --version are the launcher's: the game
// takes neither. Answered before the installation is touched (no log, no lock,
// no Config.bin), so that they are safe to try in any folder.
bool AnswerOwnOption(int argc, char** argv) {
    if (argc != 2)
        return false;
    const std::string arg = argv[1];
    if (arg == "--version") {
        std::printf("orv-launcher %s\n", ORV_VERSION);
        return true;
    }
    if (arg != "--help")
        return false;
    std::fputs(
        "usage: orv-launcher [GAME ARGUMENTS]\n"
        "\n"
        "Brings the game installed in the directory of orv-launcher up to date, then\n"
        "starts it (ORV.EXE, through Wine when it is a Windows program) with the\n"
        "arguments given here. The update server is named on the first line of\n"
        "Settings.txt; what each run did is in orv-launcher.log, what the game wrote\n"
        "in orv-game.log, both in that directory.\n"
        "\n"
        "  --help       this text\n"
        "  --version    the version\n"
        "\n"
        "Each is the launcher's only when it is the only argument; with others, every\n"
        "argument goes to the game.\n",
        stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (AnswerOwnOption(argc, argv))
        return std::fflush(stdout) == 0 ? 0 : 1;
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
