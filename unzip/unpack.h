// Unpacking one archive from start to end: its entries read once, the plan made
// and checked, then run. What the launcher does with a downloaded archive and what
// orv-unzip does with one given to it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "unzip/catalog.h"
#include "unzip/unpackplan.h"
#include "unzip/unpackrun.h"

namespace unzip {

struct UnpackResult {
    size_t entries = 0;             // in the archive
    size_t written = 0;             // files written (or, checking only, that would be)
    std::vector<std::string> dirs;  // the directories the plan made
};

// The planner's view of an archive's entries, in their order.
std::vector<PlanEntry> PlanEntriesOf(const std::vector<CatalogEntry>& catalog);

// Told, before anything is written, how many entries the archive holds and the plan
// that will run: what a caller wants to know of the archive without opening it again.
using Planned = std::function<void(size_t entries, const UnpackPlan& plan)>;

// Reads the archive's entries (each local header checked), plans them under `plan`
// and runs the plan. A failure's context names the entry concerned; when the fault
// lies with one entry's name or with writing its target, `failedEntry` receives the
// entry's mapped name. Nothing is written when the plan refuses the archive.
platform::Expected<UnpackResult> UnpackArchive(const std::string& archivePath,
                                               const PlanOptions& plan, const RunOptions& run,
                                               std::string* failedEntry = nullptr,
                                               const Planned& planned = {});

}  // namespace unzip
