// Fuzz target: plans the unpacking of an entry list made of arbitrary bytes and checks
// what the plan promises. Any crash, sanitizer report or broken promise is a bug in
// the planner.
//
// Input: one byte of options (bit 0: stored names, bit 1: no layout check, bit 2: the
// first entry's name is also the archive's own path), then entries, each one byte of
// name length (0-63), two bytes of local header offset, two bytes of extent (header
// and data), both little-endian, then the name's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "unzip/localname.h"
#include "unzip/unpackplan.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "promise broken: %s\n", what);
        abort();
    }
}

// A key (lower case) with a part that is one of the launcher's own names.
bool HasLauncherName(const std::string& key) {
    size_t start = 0;
    for (size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != '/')
            continue;
        const std::string comp = key.substr(start, i - start);
        start = i + 1;
        if (comp.starts_with(".orv-") || comp.ends_with(".orv-part") ||
            comp.starts_with("orv-launcher.") || comp == "orv-game.log" || comp == "publisher.pub")
            return true;
    }
    return false;
}

bool Overlap(const std::vector<unzip::PlanEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const auto& a = entries[i];
            const auto& b = entries[j];
            const uint64_t aEnd = std::max(a.dataEnd, a.headerOffset + 30);
            const uint64_t bEnd = std::max(b.dataEnd, b.headerOffset + 30);
            if (a.headerOffset < bEnd && b.headerOffset < aEnd)
                return true;
        }
    }
    return false;
}

std::string Parent(const std::string& key) {
    const size_t slash = key.rfind('/');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

void CheckPlan(const std::vector<unzip::PlanEntry>& entries, const unzip::PlanOptions& options,
               const unzip::UnpackPlan& plan) {
    using unzip::TargetKey;
    if (options.checkLayout)
        Check(!Overlap(entries), "overlapping entries accepted");

    std::set<std::string> dirKeys;
    for (const std::string& dir : plan.dirs) {
        const std::string key = TargetKey(dir);
        Check(!key.empty(), "a directory with no name");
        Check(dirKeys.insert(key).second, "a directory made twice");
        Check(Parent(key).empty() || dirKeys.count(Parent(key)), "a directory before its parent");
        Check(IsSafeLocalName(dir), "an unsafe directory");
        Check(!HasLauncherName(key), "a directory of the launcher's own name");
    }
    Check(options.archivePath.empty() || !dirKeys.count(TargetKey(options.archivePath)),
          "a directory in the archive's place");

    std::map<std::string, size_t> lastOf;  // key -> index of its last job
    uint32_t previous = 0;
    for (size_t k = 0; k < plan.jobs.size(); ++k) {
        const unzip::UnpackJob& job = plan.jobs[k];
        Check(job.index < entries.size(), "a job for no entry");
        Check(k == 0 || job.index > previous, "jobs out of archive order");
        previous = job.index;
        Check(!job.target.empty() && IsSafeLocalName(job.target), "an unsafe target");
        Check(job.target.find("//") == std::string::npos && job.target.back() != '/' &&
                  job.target.front() != '/',
              "a target not normalised");
        if (options.rule == unzip::NameRule::kInstalled)
            Check(job.target.find_first_of("_\\") == std::string::npos, "a separator not mapped");
        const std::string key = TargetKey(job.target);
        Check(!dirKeys.count(key), "a target that is also a directory");
        Check(!HasLauncherName(key), "a target of the launcher's own name");
        Check(Parent(key).empty() || dirKeys.count(Parent(key)), "a target without its directory");
        lastOf[key] = k;
    }
    for (size_t k = 0; k < plan.jobs.size(); ++k)
        Check(plan.jobs[k].write == (lastOf[TargetKey(plan.jobs[k].target)] == k),
              "not exactly the last entry of a target written");

    // Every entry with a file name has a job; the others have none.
    size_t files = 0;
    for (const unzip::PlanEntry& e : entries) {
        auto local = unzip::MapEntryName(e.name, options.rule);
        Check(local.has_value(), "an accepted plan with a refused name");
        files += !local->path.empty() && !local->directory;
    }
    Check(files == plan.jobs.size(), "entries and jobs disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    unzip::PlanOptions options;
    options.rule = flags & 1 ? unzip::NameRule::kStored : unzip::NameRule::kInstalled;
    options.checkLayout = (flags & 2) == 0;
    std::vector<unzip::PlanEntry> entries;
    size_t at = 1;
    while (at + 5 <= size && entries.size() < 512) {
        const size_t length = data[at] & 63;
        const uint64_t offset = data[at + 1] | data[at + 2] << 8;
        const uint64_t extent = data[at + 3] | data[at + 4] << 8;
        at += 5;
        const size_t take = length < size - at ? length : size - at;
        entries.push_back({static_cast<uint32_t>(entries.size()),
                           std::string(reinterpret_cast<const char*>(data + at), take), offset,
                           offset + extent});
        at += take;
    }
    if ((flags & 4) && !entries.empty()) {
        auto local = unzip::MapEntryName(entries[0].name, options.rule);
        if (local && !local->directory)
            options.archivePath = local->path;
    }

    auto plan = unzip::PlanUnpack(entries, options);
    if (plan) {
        CheckPlan(entries, options, *plan);
    } else {
        const auto kind = plan.error().kind();
        Check(kind == platform::Error::Kind::kBadData || kind == platform::Error::Kind::kArchive,
              "a refusal of another kind");
        if (kind == platform::Error::Kind::kArchive)
            Check(options.checkLayout && Overlap(entries), "an overlap refused where none is");
        Check(!plan.error().Message().empty(), "a refusal without a reason");
    }
    return 0;
}
