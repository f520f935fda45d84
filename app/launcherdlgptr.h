// The running main dialog, for code that needs to know only whether it exists.
#pragma once

class CORVUpgradeDlg;

// Set when the main dialog's initialisation starts and never cleared.
extern CORVUpgradeDlg* g_pLauncherDlg;
