/*
 * Turns the problems a check found into fetches, grouped so that a patch file is fetched once
 * however many damaged files it restores. PlanRepair looks up each problem's provider in the
 * signed list and puts the problem either under a fetch or among the unrepairable; SpaceItemsOf
 * then restates the fetches for the space check. The plan keeps the caller's list pointer, so the
 * list must outlive it.
 */
#include "repair/repairplan.h"

#include <algorithm>
#include <unordered_map>

#include "unzip/localname.h"

namespace repair {

// Counts patch files whole, so a repair that fetches only damaged parts may need less.
uint64_t RepairPlan::DownloadBytes() const {
    uint64_t total = 0;
    for (const RepairFetch& f : fetches)
        total += f.size;
    return total;
}

RepairPlan PlanRepair(const std::vector<Problem>& problems, const trust::SignedList* list) {
    RepairPlan plan;
    plan.list = list;
    // Each problem names the patch file its expected contents came from; look up
    // what that file must be, and what it installs at the problem's path.
    std::unordered_map<std::string, size_t> fetchOf;  // patch file name -> its fetch
    for (const Problem& p : problems) {
        const trust::ListedFile* file =
            list && !p.provider.empty() ? list->FindFile(p.provider) : nullptr;
        if (!file) {
            plan.unrepairable.push_back(
                {p, list ? "no published version provides it: reinstall the game to restore it"
                         : "the update server publishes no signed list to restore it from: "
                           "reinstall the game to restore it"});
            continue;
        }
        ExpectedFile want{p.path, file->size, file->sha256, file->name};
        const bool archive = unzip::IsArchiveName(file->name);
        if (archive) {
            const std::string key = unzip::TargetKey(p.path);
            const trust::ListedEntry* entry = nullptr;
            // There is no break: when several entries share a key, the last one listed wins.
            for (const trust::ListedEntry& e : file->entries) {
                if (unzip::TargetKey(e.path) == key)
                    entry = &e;
            }
            if (!entry) {
                plan.unrepairable.push_back({p, "the list does not say what " + file->name +
                                                    " installs there: reinstall the game"});
                continue;
            }
            want = {entry->path, entry->size, entry->sha256, file->name};
        }
        // The 0 is a placeholder, overwritten for a new name. Two damaged entries of the first
        // archive met both end up in fetches[0]: the first creates it, the second finds index 0.
        auto [at, fresh] = fetchOf.try_emplace(file->name, 0);
        if (fresh) {
            at->second = plan.fetches.size();
            plan.fetches.push_back({file->name, file->size, file->sha256, archive, {}});
        }
        plan.fetches[at->second].files.push_back(std::move(want));
    }
    // In manifest order, as the worker would fetch them.
    std::unordered_map<std::string, size_t> order;
    if (list) {
        for (size_t i = 0; i < list->files.size(); ++i)
            order.try_emplace(list->files[i].name, i);
    }
    // Must come after the loop, since sorting makes the indices in fetchOf stale.
    std::stable_sort(
        plan.fetches.begin(), plan.fetches.end(),
        [&](const RepairFetch& a, const RepairFetch& b) { return order[a.name] < order[b.name]; });
    return plan;
}

std::vector<SpaceItem> SpaceItemsOf(const RepairPlan& plan, const std::string& stagingDir) {
    std::vector<SpaceItem> items;
    for (const RepairFetch& f : plan.fetches) {
        SpaceItem item;
        item.download = f.size;
        item.archive = f.archive;
        // An archive waits in staging while it is unpacked; a plain file is described by its final
        // path.
        item.path = f.archive ? stagingDir + "/" + f.name : f.files.front().path;
        if (f.archive) {
            for (const ExpectedFile& e : f.files)
                item.entries.emplace_back(e.path, e.size);
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace repair
