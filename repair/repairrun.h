// Running a repair plan: each patch file fetched into a staging folder inside the
// installation, checked against the signed list's size and SHA-256 before it is
// used, then the plain file renamed into place or only the damaged entries of the
// archive unpacked. Sound files are never written (they keep their inode).
//
// With a range fetcher only the damaged parts are fetched where that can be: a
// plain file whose contents have block hashes is mended from its damaged blocks
// (blockrepair.h), and damaged entries of an archive are fetched by themselves
// (entryrepair.h). Whatever keeps that from working (a server without ranges, a
// block file or bytes that are not the listed ones) is logged, and the file is
// fetched whole as before.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "repair/installrecord.h"
#include "repair/rangesource.h"
#include "repair/repairplan.h"
#include "trust/sha256.h"

namespace repair {

// Where repair downloads wait, inside the folder of kept parts.
constexpr char kRepairStagingDir[] = ".orv-parts/repair";

struct DownloadRequest {
    std::string url;
    std::string localPath;  // relative to the installation directory
    uint64_t size = 0;      // what the signed list says the file is
    trust::Digest sha256{};
};

// Puts the file at `url` at `localPath`, whole, or fails with why. The runner
// checks it against the list itself afterwards, so a downloader that checks (or
// resumes) too may take its place.
using Downloader = std::function<platform::Status(const DownloadRequest&)>;

struct RepairOptions {
    std::string baseUrl;  // the patch files lie below it, as the manifest names them
    Downloader download;
    InstallRecord* record = nullptr;  // repaired files are noted in it and committed
    std::function<bool()> cancelled;
    // Before each fetch: the fetch, and how many of the plan's fetches came before.
    std::function<void(const RepairFetch& fetch, size_t index, size_t count)> progress;
    unsigned unpackWorkers = 2;
    bool checkSpace = true;  // refuse, before any request, a plan the disk cannot hold
    // Byte ranges of the patch files; none: every patch file is fetched whole.
    RangeFetcher ranges;
    // Archives smaller than this are fetched whole: the requests for their
    // directory and entries would cost as much.
    uint64_t entriesFrom = 1 << 20;
    // While the damaged parts of a file come (a few times a second at most).
    std::function<void(const PartBytes&)> partBytes;
};

struct RepairOutcome {
    std::vector<std::string> repaired;                            // paths, in plan order
    std::vector<std::pair<std::string, platform::Error>> failed;  // path, why
    bool complete() const { return failed.empty(); }
};

// Runs `plan` in the current directory (the installation directory). A fetch that
// fails (its download, its check, a directory with files in it where a file goes)
// fails the paths it was to bring back, with why, and the run goes on with the
// next. The run itself fails, changing nothing, when the space check refuses
// (Error::Kind::kNoSpace, with both figures), and with Error::Cancelled() when
// cancelled (what was repaired before stays).
platform::Expected<RepairOutcome> RunRepair(const RepairPlan& plan, const RepairOptions& options);

}  // namespace repair
