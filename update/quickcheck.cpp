#include "update/quickcheck.h"

#include <cstdio>
#include <unordered_set>

#include "config/gameconfig.h"
#include "platform/log.h"
#include "repair/filecheck.h"
#include "repair/installrecord.h"
#include "repair/repairplan.h"
#include "transfer/gethttp.h"
#include "unzip/localname.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/repaircommand.h"
#include "update/runprogress.h"
#include "update/runstop.h"
#include "update/signedfetch.h"
#include "update/upgrade.h"

namespace update {
namespace {

// Target keys of what the pending versions install. Without a list an archive's
// entries are unknown: its own path is all there is.
std::unordered_set<std::string> PendingPaths(const trust::SignedList* list,
                                             const std::vector<std::string>& pending) {
    std::unordered_set<std::string> out;
    for (const std::string& name : pending) {
        const trust::ListedFile* file = list ? list->FindFile(name) : nullptr;
        if (file && unzip::IsArchiveName(name)) {
            for (const trust::ListedEntry& e : file->entries)
                out.insert(unzip::TargetKey(e.path));
        } else {
            out.insert(unzip::TargetKey(repair::InstalledPathOf(name)));
        }
    }
    return out;
}

void Say(const StartCheckOptions& options, const std::string& text) {
    if (options.status)
        options.status(text);
}

}  // namespace

platform::Expected<StartCheckOutcome> CheckAtStart(const StartCheckOptions& options) {
    // Not folded here: a start that finds everything sound writes nothing, and the
    // runs that note files fold the journal once it has grown.
    repair::InstallRecord record;
    if (auto opened = record.Open(".", false); !opened)
        return std::move(opened).error();
    StartCheckOutcome out;
    // Nothing recorded (an installation from before the record, or an update that
    // never finished a file): nothing to compare with, and nothing is hashed.
    if (record.size() == 0)
        return out;

    // Only what the record knows: a file the list names that this installation
    // never had (one its installer left out) is no damage found at a start.
    const std::unordered_set<std::string> pendingPaths =
        PendingPaths(options.list, options.pending);
    repair::VerifyOptions verify;
    verify.depth = repair::Depth::kQuick;
    verify.list = options.list;
    verify.pending = options.pending;
    verify.cancelled = options.cancelled;
    verify.only = [&](const repair::ExpectedFile& f) {
        return record.Find(f.path).has_value() && !pendingPaths.count(unzip::TargetKey(f.path));
    };
    auto report = repair::Verify(record, verify);
    if (!report)
        return std::move(report).error();
    out.checked = report->files;
    out.hashed = report->hashed;
    out.problems = report->problems;
    if (report->sound() || !options.repair)
        return out;

    const repair::RepairPlan plan = repair::PlanRepair(report->problems, options.list);
    repair::RepairOptions run;
    run.baseUrl = options.baseUrl;
    run.download = options.download;
    run.ranges = options.ranges;
    run.partBytes = RepairPartsStatus([&options](const std::string& text) { Say(options, text); });
    run.record = &record;
    run.cancelled = options.cancelled;
    run.progress = [&](const repair::RepairFetch& fetch, size_t index, size_t count) {
        char text[kStatusTextSize];
        std::snprintf(text, sizeof text, "Repairing game files (%zu of %zu)", index + 1, count);
        Say(options, text);
        platform::Log("start check: fetching %s for %zu files", fetch.name.c_str(),
                      fetch.files.size());
    };
    auto outcome = repair::RunRepair(plan, run);
    if (!outcome)
        return std::move(outcome).error();
    out.repaired = std::move(outcome->repaired);
    for (const auto& [path, error] : outcome->failed)
        out.notRepaired.push_back(platform::Printable(path + ": not repaired: " + error.Message()));
    for (const repair::Unrepairable& u : plan.unrepairable)
        out.notRepaired.push_back(platform::Printable(u.problem.Describe() + "; " + u.why));

    // One file's line says more than a count.
    if (out.notRepaired.size() == 1)
        Say(options, out.notRepaired.front());
    else if (!plan.unrepairable.empty())
        Say(options, std::to_string(plan.unrepairable.size()) +
                         " game files are damaged and cannot be restored from the update server: "
                         "reinstall the game to restore them.");
    else if (!out.notRepaired.empty())
        Say(options, "Some game files could not be repaired.");
    return out;
}

void CheckInstalledFilesAtStart(IPatchWindow& window, const RunSet& set) {
    EnterInstallDir();
    const CUpgrade& upgrade = window.Upgrade();
    StartCheckOptions options;
    options.list = set.List();
    for (int i = 0; i < upgrade.nFileCount; ++i)
        options.pending.emplace_back(upgrade.szFileNames[i]);
    options.baseUrl = GameConfig.szBaseUrl;
    const transfer::StopToken stop = RunStop();
    CGetHttp http;
    FileBar bar(&window, stop);
    options.download = HttpDownloader(http, &bar, stop);
    options.ranges = HttpRanges(http, &bar, stop);
    options.cancelled = stop;
    options.status = [&window](const std::string& text) {
        SetStatusText(text.c_str());
        window.StatusTextChanged();
    };
    auto outcome = CheckAtStart(options);
    if (!outcome) {
        if (!outcome.error().IsCancelled())
            platform::Log("start check not done: %s", outcome.error().Message().c_str());
        return;
    }
    platform::Log(
        "start check: %zu recorded files, %zu hashed, %zu damaged or missing, %zu repaired",
        outcome->checked, outcome->hashed, outcome->problems.size(), outcome->repaired.size());
    for (const repair::Problem& p : outcome->problems)
        platform::Log("start check: %s", p.Describe().c_str());
    for (const std::string& line : outcome->notRepaired)
        platform::Log("start check: %s", line.c_str());
}

}  // namespace update
