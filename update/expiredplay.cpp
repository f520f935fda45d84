/*
 * Lets an installation play under an expired update list if the start check finds nothing wrong.
 * PlayAsInstalled runs that check with repair off, then either returns quietly on cancellation,
 * shows a box with the reason, or sets the status line and shows the play controls. Every path
 * returns 0, so the outcome shows only in the window and the log.
 */
#include "update/expiredplay.h"

#include <cstdio>

#include "config/gameconfig.h"
#include "platform/log.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/quickcheck.h"
#include "update/runstop.h"
#include "update/signedfetch.h"
#include "update/workersteps.h"

namespace update {

std::string ExpiredPlayText(int version) {
    char text[96];
    // The last three digits are the minor part, padded with zeros: 10097 gives 10 and 97, printed
    // as 10.097.
    std::snprintf(text, sizeof text, "Update list expired: playing %d.%03d as installed",
                  version / 1000, version % 1000);
    return text;
}

unsigned PlayAsInstalled(IPatchWindow& window, const RunSet& set) {
    EnterInstallDir();
    StartCheckOptions options;
    options.list = set.List();
    options.repair = false;  // a repair would fetch under a list that has expired
    options.cancelled = RunStop();
    auto outcome = CheckAtStart(options);
    if (!outcome || !outcome->problems.empty()) {
        std::string why;
        if (!outcome) {
            if (outcome.error().IsCancelled())
                return 0;
            why = outcome.error().Message();
        } else {
            for (const repair::Problem& p : outcome->problems)
                platform::Log("expired list: %s", p.Describe().c_str());
            // A single problem is described in the box; several are only counted there, as each
            // has just been logged by name.
            why = outcome->problems.size() == 1 ? outcome->problems.front().Describe()
                                                : std::to_string(outcome->problems.size()) +
                                                      " game files are damaged or missing";
            why += "; they can be brought back once the publisher renews the update list";
        }
        platform::Log("expired list: the installed version cannot play: %s", why.c_str());
        Box(&window, std::string(ListRefusalText(ListRefusal::kExpired)) + "\n" + why);
        return 0;
    }
    const std::string text = ExpiredPlayText(GameConfig.nVersion);
    platform::Log("%s: %zu recorded files checked, nothing fetched or written", text.c_str(),
                  outcome->checked);
    SetStatus(&window, text.c_str());
    ShowPlayControls(&window);
    return 0;
}

}  // namespace update
