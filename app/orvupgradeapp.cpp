#include "app/orvupgradeapp.h"

#include <unistd.h>

#include <cstdio>

#include "app/orvupgradedlg.h"
#include "app/qtdialogs.h"
#include "app/workerthreads.h"
#include "update/launcherstate.h"

namespace {
// How long a stopping worker may take to finish the file it is writing.
constexpr int kWorkerGraceMs = 5000;
}  // namespace

bool CORVUpgradeApp::InitInstance() {
    // The dialog stays alive until the process ends: the worker holds it.
    auto* dialog = new CORVUpgradeDlg();
    dialog->DoModal();
    return false;
}

void CORVUpgradeApp::EndProcess(int code) {
    g_bPatchActive = 0;
    SuppressDialogs();
    dlg::WaitForWorkers(kWorkerGraceMs);
    std::fflush(nullptr);
    _exit(code);
}
