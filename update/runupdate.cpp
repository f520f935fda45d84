/*
 * Plays as installed when the list has expired; otherwise checks the installed files before the
 * patch worker runs.
 */
#include "update/runupdate.h"

#include "update/expiredplay.h"
#include "update/patchworker.h"
#include "update/quickcheck.h"

namespace update {

unsigned RunUpdate(IPatchWindow& window, const RunSet& set) {
    if (set.listExpired)
        return PlayAsInstalled(window, set);
    CheckInstalledFilesAtStart(window, set);
    return PatchWorker(&window, set);
}

}  // namespace update
