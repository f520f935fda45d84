// The check of installed files at every start: sizes and times against the record
// of installed files, hashing only the files whose size or time changed; what it
// finds damaged or missing is fetched again as a repair would (only the plain file
// or the archive that provides it, checked against the signed list), and what no
// published version provides is named with the advice to reinstall.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "repair/repairrun.h"
#include "repair/verify.h"
#include "trust/signedlist.h"
#include "update/runset.h"

class IPatchWindow;

namespace update {

struct StartCheckOptions {
    const trust::SignedList* list = nullptr;  // the run's signed list; none: the record alone
    // Manifest names of the versions not installed yet: the update about to run
    // writes what they install, so those paths are left to it.
    std::vector<std::string> pending;
    std::string baseUrl;  // the patch files lie below it
    repair::Downloader download;
    repair::RangeFetcher ranges;  // none: every patch file whole
    std::function<bool()> cancelled;
    // False: what is damaged or missing is only found, not fetched again.
    bool repair = true;
    // A new text for the status line (repair progress, files that cannot be restored).
    std::function<void(const std::string& text)> status;
};

struct StartCheckOutcome {
    size_t checked = 0;  // files the record knows that were looked at
    size_t hashed = 0;   // of them, read whole because their size or time changed
    std::vector<repair::Problem> problems;
    std::vector<std::string> repaired;
    // For the log, one line each, control bytes escaped: each file that was not
    // brought back, with why (and, where nothing can bring it back, the advice to
    // reinstall).
    std::vector<std::string> notRepaired;
};

// Checks the files the record of the installation in the current directory knows
// and repairs what it can. The caller holds the installation lock. Fails only when
// the record cannot be read, the check is cancelled (Error::Cancelled()) or the
// repair is refused as a whole (no room: Error::Kind::kNoSpace).
platform::Expected<StartCheckOutcome> CheckAtStart(const StartCheckOptions& options);

// The start's call, on the thread that is about to run the patch worker, after the
// manifest check: the run's list, its pending files and base URL, repair downloads
// on the per-file bar, texts in the status line, everything in the run log. Never
// stops the start: a check that fails is logged and the update goes on.
void CheckInstalledFilesAtStart(IPatchWindow& window, const RunSet& set);

}  // namespace update
