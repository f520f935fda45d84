#include "unzip/unpackplan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/names.h"

namespace unzip {
namespace {

using Kind = platform::Error::Kind;

constexpr uint64_t kLocalHeaderSize = 30;

// Every directory above `key`, shortest first.
template <class Visit>
void ForEachParent(const std::string& key, Visit visit) {
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        visit(slash);
}

// Entries whose bytes overlap: a local header inside another entry's data, or two
// entries over one stream (the "overlapping files" zip bomb). Ranges are sorted once.
platform::Status CheckLayout(const std::vector<PlanEntry>& entries) {
    struct Range {
        uint64_t begin, end;
        size_t entry;
    };
    std::vector<Range> ranges;
    ranges.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const PlanEntry& e = entries[i];
        ranges.push_back(
            {e.headerOffset, std::max(e.dataEnd, e.headerOffset + kLocalHeaderSize), i});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.entry < b.entry;
    });
    // Up to the first overlap the ranges are disjoint, so the one before reaches furthest.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) {
            const PlanEntry& a = entries[std::min(ranges[i - 1].entry, ranges[i].entry)];
            const PlanEntry& b = entries[std::max(ranges[i - 1].entry, ranges[i].entry)];
            return platform::Error(Kind::kArchive, "its data overlaps that of entry " +
                                                       std::to_string(a.index + 1) + " (" + a.name +
                                                       ")")
                .In(b.name.empty() ? "entry " + std::to_string(b.index + 1) : b.name);
        }
    }
    return {};
}

// Narrows a checked plan to the written targets `only` accepts and the directories
// above them, in their order. Targets only read for their check go too: the caller
// has checked the archive as a whole.
void KeepOnly(UnpackPlan& plan, const std::function<bool(const std::string&)>& only) {
    std::vector<UnpackJob> kept;
    std::unordered_set<std::string> above;
    for (UnpackJob& job : plan.jobs) {
        if (!job.write || !only(job.target))
            continue;
        const std::string key = TargetKey(job.target);
        ForEachParent(key, [&](size_t slash) { above.insert(key.substr(0, slash)); });
        kept.push_back(std::move(job));
    }
    plan.jobs = std::move(kept);
    std::erase_if(plan.dirs,
                  [&](const std::string& dir) { return above.count(TargetKey(dir)) == 0; });
}

}  // namespace

platform::Expected<UnpackPlan> PlanUnpack(const std::vector<PlanEntry>& entries,
                                          const PlanOptions& options) {
    UnpackPlan plan;
    std::unordered_set<std::string> dirKeys;
    std::unordered_map<std::string, size_t> lastOf;  // target key -> its last job
    auto addDir = [&](const std::string& path) {
        if (dirKeys.insert(TargetKey(path)).second)
            plan.dirs.push_back(path);
    };
    for (const PlanEntry& e : entries) {
        auto local = MapEntryName(e.name, options.rule);
        if (!local)
            return std::move(local).error();
        const std::string& path = local->path;
        if (path.empty())
            continue;
        // The launcher's own files are no archive's to replace or to plant files
        // among: renamed over the lock, an entry would let a second run in beside
        // this one; named like a temporary, it could take a rename meant for one
        // still being written, and the next run that clears temporaries would
        // delete it.
        if (std::string why = platform::LauncherNameReason(path); !why.empty())
            return platform::Error(Kind::kBadData, why).In(path);
        ForEachParent(path, [&](size_t slash) { addDir(path.substr(0, slash)); });
        if (local->directory) {
            addDir(path);
            continue;
        }
        // Entries naming one target: only the last is written, so that two workers
        // never write one file.
        auto [at, fresh] = lastOf.try_emplace(TargetKey(path), plan.jobs.size());
        if (!fresh) {
            plan.jobs[at->second].write = false;
            at->second = plan.jobs.size();
        }
        plan.jobs.push_back({e.index, path, true});
    }

    // The archive's own place, and the directories above it, are taken.
    std::unordered_set<std::string> takenDirs = dirKeys;
    const std::string archiveKey = TargetKey(options.archivePath);
    if (!archiveKey.empty()) {
        if (dirKeys.count(archiveKey))
            return platform::Error(Kind::kBadData, "a directory would replace the archive itself")
                .In(options.archivePath);
        ForEachParent(archiveKey,
                      [&](size_t slash) { takenDirs.insert(archiveKey.substr(0, slash)); });
    }
    for (const UnpackJob& job : plan.jobs) {
        if (takenDirs.count(TargetKey(job.target)))
            return platform::Error(Kind::kBadData, "the name is a file and also a directory")
                .In(job.target);
    }

    if (options.checkLayout) {
        if (auto layout = CheckLayout(entries); !layout)
            return std::move(layout).error();
    }
    if (options.only)
        KeepOnly(plan, options.only);
    return plan;
}

}  // namespace unzip
