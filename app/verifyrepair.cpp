/*
 * Hands the check and repair to a detached worker, which logs the outcome and reports it in one
 * message box, except after a cancellation. The worker keeps only a reference to the dialog, so
 * the dialog must outlive it.
 */
#include "app/verifyrepair.h"

#include <string>

#include "app/orvupgradedlg.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/repaircommand.h"

namespace {

constexpr char kRepairFailedText[] = "Can't verify the game files.";

}  // namespace

void StartVerifyAndRepair(CORVUpgradeDlg& dialog) {
    dlg::BeginWorkerThread([&dialog] {
        g_bPatchActive = 1;
        auto result = update::VerifyAndRepairGame(dialog, update::GameCheckMode::kRepair);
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
        // The report's last line doubles as the summary, so the box repeats what the log already
        // holds; a report without lines gives an empty text.
        const std::string summary = result->lines.empty() ? "" : result->lines.back();
        dialog.MessageBox(summary, GameConfig.szCaption, platform::kMbOk);
    });
}
