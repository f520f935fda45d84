// Unpacks the jobs of a plan: the directories first, then the file entries on up to
// N workers, each with a reader of its own. Each entry is written to a temporary file
// beside its target and renamed into place only after its CRC-32 matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"
#include "unzip/unpackplan.h"

namespace platform {
class DurableBatch;
}

namespace unzip {

struct RunOptions {
    unsigned workers = 1;   // readers at most, each on a thread of its own
    uint32_t block = 8192;  // bytes asked of ReadEntry at a time
    // Takes every file written, to make it durable later; nullptr: none is synced.
    platform::DurableBatch* batch = nullptr;
    // Polled between blocks; once true every worker stops and the run fails with
    // Error::Cancelled().
    std::function<bool()> cancelled;
    bool checkOnly = false;  // read and check every job, make and write nothing
    // Told how many of the plan's jobs are done (of all of them) while the run goes
    // on: on the thread that called RunUnpack, at most once every progressMs, and
    // once more at the end when jobs were done since. With it set every reader
    // runs on a thread of its own and the caller only waits and reports, so that
    // the callback needs no locking of its own.
    std::function<void(size_t done, size_t total)> progress;
    int progressMs = 250;
};

// Runs `plan` from the archive at `archivePath`; targets are relative to the current
// directory and resolved without regard to case. Every reader is opened before
// anything is written, since an entry may bear the archive's own name. The first
// failure stops the other workers; targets written before it stay. A failure of the
// reader has the entry as its context; when the fault lies with writing one target
// (or making one directory), `failedEntry` receives that target.
platform::Status RunUnpack(const std::string& archivePath, const UnpackPlan& plan,
                           const RunOptions& options, std::string* failedEntry = nullptr);

}  // namespace unzip
