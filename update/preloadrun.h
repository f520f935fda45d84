// The pre-load of the next update: with a trusted key and a valid pre-load list
// (update1.pre), the files the coming version brings are fetched into the kept
// parts (.orv-parts) in the background, so that on release day the run takes them
// from there without a request. A pre-load writes only kept parts and its own
// record of the list; never an installed file or Config.bin, and it holds no
// installation lock: an update or a launcher that starts takes over, and the
// pre-load stops within 2 s of seeing the installation lock taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/installlock.h"
#include "transfer/stoptoken.h"

namespace update {

// Held by the one pre-load of an installation while it runs.
constexpr char kPreloadLockFile[] = ".orv-preload.lock";

// Without a download speed limit a pre-load in the window keeps to half the speed
// this process's downloads (the update) measured, so that a player who starts the
// game at once is not slowed; none when they moved under this much.
constexpr uint64_t kPreloadMeasureBytes = 8ull << 20;
// The default cap never goes below this, well clear of the stall rule (1 KB/s).
constexpr uint64_t kPreloadLeastCap = 16 * 1024;
// The free space a pre-load leaves beyond what the coming version still needs on
// release day: a tenth of that, and at least this much.
constexpr uint64_t kPreloadMarginFloor = 64ull << 20;

// Half the speed measured so far, or 0 (no cap of its own).
uint64_t DefaultPreloadCap();

enum class PreloadEnd {
    kDone,              // every listed file is in its kept part, whole
    kNothingAnnounced,  // no pre-load list is served
    kHaveVersion,       // the installation has the list's version already
    kNoKey,             // no publisher key is trusted: nothing is pre-loaded unsigned
    kBusy,              // another pre-load of the installation runs
    kTakenOver,         // another process took the installation lock (an update)
    kStopped,           // the front end's stop (Start, Close, the pause, a signal)
    kRefused,           // the list failed a check
    kNoRoom,            // the disk would fall below what the version needs, with the margin
    kFailed,            // a download failed (or the server could not be asked)
};

struct PreloadResult {
    PreloadEnd end = PreloadEnd::kFailed;
    std::string text;    // for the player (preloadwords.h), with the reason under it
    uint64_t done = 0;   // bytes kept of the listed files
    uint64_t total = 0;  // of all listed files
};

struct PreloadRequest {
    std::string baseUrl;
    int installedVersion = 0;  // after the x10 rule
    transfer::StopToken stop;
    // Bytes per second the pre-load keeps to while no download speed limit is set
    // (the shared limit, when one is, holds for it as for every download); 0: none.
    uint64_t ownCap = 0;
    // A few times a second and at each file's end, on the pre-load's thread.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// Runs on the calling thread until the pre-load ends.
PreloadResult RunPreload(const PreloadRequest& request);

// For a run about to use the kept parts (an update, a repair) that holds the
// installation lock: waits until a pre-load of another process has stopped, and
// keeps another from starting while the hold lives. Empty when one did not stop in
// time (logged): kept parts are checked when they are used anyway.
platform::SideLock HoldOffPreloads();

}  // namespace update
