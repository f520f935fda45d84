/*
 * Checks an installed game in full against the signed list and the record of installed files and,
 * in repair mode, fetches again what is damaged or missing. VerifyAndRepairGame takes the locks
 * first, then learns the installed and pending versions, verifies, plans and runs the repair, and
 * gathers report lines as it goes. The repair code knows nothing of HTTP or the window: the
 * functions made here wrap the HTTP client and the status line for it, and the check at start uses
 * them too.
 */
#include "update/repaircommand.h"
#include "manifest/manifestline.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "config/gameconfig.h"
#include "platform/installlock.h"
#include "platform/log.h"
#include "repair/installrecord.h"
#include "repair/repairplan.h"
#include "repair/repairrun.h"
#include "repair/repairwords.h"
#include "repair/verify.h"
#include "transfer/gethttp.h"
#include "transfer/transferstatus.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/preloadrun.h"
#include "update/runprogress.h"
#include "update/runstop.h"
#include "update/signedfetch.h"
#include "update/upgrade.h"

namespace update {
namespace {

using Kind = platform::Error::Kind;

// The text is set before the window is told, so that the window finds the new one.
void Status(IPatchWindow& window, const std::string& text) {
    SetStatusText(text.c_str());
    window.StatusTextChanged();
}

std::string Count(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The returned function keeps a reference to `http` and the bare `progress` pointer, so both must
// outlive it; the stop token is its own.
repair::Downloader HttpDownloader(CGetHttp& http, transfer::ProgressSink* progress,
                                  transfer::StopToken stop) {
    return [&http, progress, stop = std::move(stop)](const repair::DownloadRequest& request) {
        // Carries the expected size and hash into the download. It is passed by address and lives
        // until this call ends.
        const trust::ListedFile listed{request.url, request.size, request.sha256, {}};
        auto got =
            http.Download({request.url, request.localPath, &listed, nullptr, progress, stop});
        return got ? platform::Status() : platform::Status(std::move(got).error());
    };
}

repair::RangeFetcher HttpRanges(CGetHttp& http, transfer::ProgressSink* progress,
                                transfer::StopToken stop) {
    return [&http, progress, stop = std::move(stop)](
               const repair::RangeAsk& ask) -> platform::Expected<repair::RangeReply> {
        std::vector<transfer::ByteRange> ranges;
        for (const repair::ByteSpan& s : ask.spans)
            ranges.push_back({s.first, s.end});
        auto got =
            http.FetchRanges({ask.url, ask.fileSize, ranges, ask.sink, false, progress, stop});
        if (!got)
            return std::move(got).error();
        // An answer of kNoRanges is no error: the reply's first field is false, which lets the
        // caller tell it from a failed transfer.
        return repair::RangeReply{got->answer != transfer::RangeAnswer::kNoRanges, got->requests};
    };
}

std::function<void(const repair::PartBytes&)> RepairPartsStatus(
    std::function<void(const std::string&)> status) {
    // Shared because a std::function may be copied: all copies then keep one common time and the
    // limit holds across them.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [status = std::move(status), last](const repair::PartBytes& p) {
        const auto now = std::chrono::steady_clock::now();
        // At most one text per 250 ms, but the last one, with done equal to total, is always
        // shown. After a text at 0 ms, one at 100 ms is dropped and one at 260 ms appears.
        if (p.done != p.total && now - *last < std::chrono::milliseconds(250))
            return;
        *last = now;
        status(repair::RepairingPartsLine(p, ShownName(p.path),
                                          transfer::FormatSizePair(p.done, p.total)));
    };
}

// Damage found is a result, not an error: it shows in `sound` and in the lines. An error means
// that the check or the repair as a whole could not be carried out.
platform::Expected<GameCheckResult> VerifyAndRepairGame(IPatchWindow& window, GameCheckMode mode) {
    const transfer::StopToken stop = RunStop();
    if (!LoadGameConfig())
        return platform::Error(Kind::kIo, "the game's configuration cannot be read (Config.bin)");
    GameConfig.nVersion = manifest::ScaledVersion(GameConfig.nVersion);
    EnterInstallDir();
    // Nothing else may write the installation while it is checked and repaired.
    auto lock = platform::InstallLock::Acquire(program_invocation_short_name);
    if (!lock)
        return std::move(lock).error();
    // Its downloads go through the kept parts, which no pre-load may write meanwhile.
    const platform::SideLock preloads = update::HoldOffPreloads();
    // Needs the installation lock, and comes before the version is used as the target below, since
    // another run could have changed it until the lock was held.
    ReadInstalledVersionUnderLock();

    // The manifest says which versions are installed (files of newer ones are not
    // expected yet); the signed list what each installed file must be.
    auto upgrade = std::make_unique<CUpgrade>();
    upgrade->nTargetVersion = GameConfig.nVersion;
    platform::Error why;
    // A check changes no version: Config.bin stays as it is.
    RunSet set;
    if (!CheckForUpdates(*upgrade, nullptr, &window, &why, VersionWrite::kLeave, &set))
        return why;
    // A check may read the list accepted before; a repair would fetch under one that
    // has expired.
    if (set.listExpired && mode == GameCheckMode::kRepair)
        return platform::Error(platform::Error::Kind::kBadData,
                               "the update list has expired: nothing is fetched until the "
                               "publisher signs it again (--verify still checks the files)");
    // May be null. The check then rests on the record alone, and the code below has to allow for
    // that.
    const trust::SignedList* list = set.List();
    std::vector<std::string> pending;
    for (int i = 0; i < upgrade->nFileCount; ++i)
        pending.emplace_back(upgrade->szFileNames[i]);

    repair::InstallRecord record;
    if (auto opened = record.Open(); !opened)
        return std::move(opened).error();

    GameCheckResult result;
    // Either source is enough for a check; only when both are lacking does it end here, with a
    // line that says why.
    if (!list && record.size() == 0) {
        result.lines.push_back(
            "nothing to check against: the update server publishes no signed list that this "
            "installation trusts (publisher.pub), and no record of installed files is kept");
        return result;
    }

    Status(window, "Checking game files.");
    repair::VerifyOptions options;
    options.depth = repair::Depth::kFull;
    options.list = list;
    options.pending = pending;
    options.cancelled = stop;
    // Starts at -1 so that 0% is shown as well. After that the window is told only when the whole
    // number changes.
    int shown = -1;
    options.progress = [&](const repair::VerifyProgress& p) {
        // Goes by bytes where there are some: 300 of 1200 gives 25. With no bytes to read it goes
        // by files, and the floor of 1 avoids dividing by zero when there are none either.
        const int percent =
            p.totalBytes ? static_cast<int>(p.bytes * 100 / p.totalBytes)
                         : static_cast<int>(p.files * 100 / std::max<size_t>(1, p.totalFiles));
        if (percent == shown)
            return;
        shown = percent;
        Status(window, "Checking game files (" + std::to_string(percent) + "%)");
    };
    auto report = repair::Verify(record, options);
    if (!report)
        return std::move(report).error();
    for (const repair::Problem& p : report->problems)
        result.lines.push_back(p.Describe());
    platform::Log("verify: %zu files checked, %zu damaged or missing", report->files,
                  report->problems.size());
    // Reads like "120 files checked, 1 is missing or damaged"; the verb takes the place of the
    // noun in the second count.
    const std::string checked = Count(report->files, "file", "files") + " checked, " +
                                Count(report->problems.size(), "is", "are") + " missing or damaged";
    // Past this point the mode is repair and the check was not sound. A verify run never gets as
    // far as the downloads.
    if (mode == GameCheckMode::kVerify || report->sound()) {
        result.sound = report->sound();
        result.lines.push_back(checked);
        Status(window, report->sound() ? "Game files are sound." : "Some game files are damaged.");
        return result;
    }

    const repair::RepairPlan plan = repair::PlanRepair(report->problems, list);
    // The client and the bar are used by the functions set below, so they are declared here to
    // live until the repair has ended.
    CGetHttp http;
    FileBar bar(&window, stop);
    repair::RepairOptions run;
    run.baseUrl = GameConfig.szBaseUrl;
    run.download = HttpDownloader(http, &bar, stop);
    run.ranges = HttpRanges(http, &bar, stop);
    run.partBytes = RepairPartsStatus([&window](const std::string& text) { Status(window, text); });
    run.record = &record;
    run.cancelled = stop;
    run.progress = [&](const repair::RepairFetch& fetch, size_t index, size_t count) {
        char text[kStatusTextSize];
        // The index counts from 0, so the first of three fetches shows "1 of 3". snprintf cuts the
        // text to the buffer.
        std::snprintf(text, sizeof text, "Repairing game files (%zu of %zu)", index + 1, count);
        Status(window, text);
        platform::Log("repair: fetching %s for %zu files", fetch.name.c_str(), fetch.files.size());
    };
    auto outcome = repair::RunRepair(plan, run);
    // Only a repair that fails as a whole ends here. Files that failed singly are in the outcome
    // and become lines below.
    if (!outcome)
        return std::move(outcome).error();
    for (const std::string& path : outcome->repaired)
        result.lines.push_back(platform::Printable(path + ": repaired"));
    for (const auto& [path, error] : outcome->failed)
        result.lines.push_back(platform::Printable(path + ": not repaired: " + error.Message()));
    for (const repair::Unrepairable& u : plan.unrepairable)
        result.lines.push_back(platform::Printable(u.problem.Describe() + "; " + u.why));
    // Both are needed: the outcome tells how the fetches went, while files that nothing can
    // restore are listed only in the plan.
    result.sound = outcome->complete() && plan.unrepairable.empty();
    // Gives, for example, "120 files checked, 3 are missing or damaged; 2 repaired, the rest not".
    result.lines.push_back(checked + "; " +
                           Count(outcome->repaired.size(), "repaired", "repaired") +
                           (result.sound ? "" : ", the rest not"));
    Status(window,
           result.sound ? "Game files repaired." : "Some game files could not be repaired.");
    return result;
}

}  // namespace update
