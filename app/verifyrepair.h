// "Verify and repair game files" as the launcher's menu runs it: the whole check
// and the repair on a worker thread, their progress in the status line, each
// file's line in the run log and the outcome in a box.
#pragma once

class CORVUpgradeDlg;

// Starts the check and repair for `dialog` and returns at once. The worker ends
// quietly when the window closes (the check is then cancelled).
void StartVerifyAndRepair(CORVUpgradeDlg& dialog);
