// "Verify and repair game files": the whole check of an installation against its
// signed list (and the record of installed files), and the repair of what it
// finds, for orv-patch (--verify, --repair) and for the launcher's window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "repair/repairrun.h"
#include "transfer/stoptoken.h"

class CGetHttp;
class IPatchWindow;
namespace transfer {
class ProgressSink;
}

namespace update {

// Repair's downloads over HTTP: CGetHttp::Download on `http`'s one connection,
// each file checked against its listed size and SHA-256 as it streams and resumed
// through a kept part when it is large; `progress` (if any) is told of the bytes,
// and `stop` (the run's) ends them.
repair::Downloader HttpDownloader(CGetHttp& http, transfer::ProgressSink* progress,
                                  transfer::StopToken stop);

// Repair's byte ranges over HTTP: CGetHttp::FetchRanges on `http`'s connection,
// told to `progress` (if any) and ended by `stop`.
repair::RangeFetcher HttpRanges(CGetHttp& http, transfer::ProgressSink* progress,
                                transfer::StopToken stop);

// The status line while a repair's damaged parts come ("Repairing data/world.pak:
// 1.0 / 1.0 MB of damaged blocks"), handed to `status` a few times a second.
std::function<void(const repair::PartBytes&)> RepairPartsStatus(
    std::function<void(const std::string&)> status);

enum class GameCheckMode {
    kVerify,  // only look
    kRepair,  // look, then fetch what brings the damaged files back
};

struct GameCheckResult {
    // Every file is as it should be (for kRepair: after the repair).
    bool sound = false;
    // For people, one line each, control bytes escaped: each problem with its
    // reason ("data/ui/x.bmp: wrong size (12 bytes instead of 2048)"); for kRepair
    // then what was repaired, what failed and why, and each file no published
    // version provides, with the advice to reinstall; last a summary.
    std::vector<std::string> lines;
};

// Runs on the calling thread (the launcher calls it on a worker thread, never on
// the UI thread): loads the configuration, enters the installation directory,
// takes the installation lock, fetches the manifest and the signed list as an
// update does, checks every file fully (each hashed, on two threads) and, for
// kRepair, repairs. Progress goes to the status line (g_szStatusText, then
// window.StatusTextChanged()); boxes of the manifest check go through `window`.
// Stops, with Error::Cancelled(), once g_bPatchActive is 0: the caller sets it to
// 1 first, as for an update. Fails with why when it cannot check at all (the
// configuration, the lock, the server, the list); no file is changed then.
platform::Expected<GameCheckResult> VerifyAndRepairGame(IPatchWindow& window, GameCheckMode mode);

}  // namespace update
