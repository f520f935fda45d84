// What unpacking an archive does, worked out from its entries before anything is
// written: the directories to make and, for each file entry, its target and whether
// it is written or only read and checked. Pure: no file is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "unzip/localname.h"

namespace unzip {

// One entry of the archive, as the planner needs it.
struct PlanEntry {
    uint32_t index = 0;  // in the central directory
    std::string name;    // as stored
    // Where the entry lies in the archive, archive-relative: its local header and the
    // end of its data (its data start plus its compressed size).
    uint64_t headerOffset = 0;
    uint64_t dataEnd = 0;
};

struct UnpackJob {
    uint32_t index = 0;  // in the central directory
    std::string target;  // below the destination, '/' between directories
    // False: a later entry names the same target. The entry is still read, so that a
    // damaged one fails the archive wherever it lies.
    bool write = true;
};

struct UnpackPlan {
    std::vector<std::string> dirs;  // to make, each after its parent
    std::vector<UnpackJob> jobs;    // the file entries, in archive order
};

struct PlanOptions {
    NameRule rule = NameRule::kInstalled;
    // The archive's own path below the destination, when it lies there: a directory
    // may not take its place, nor the place of a directory above it.
    std::string archivePath;
    // Refuse entries whose data overlap one another or a local header (headerOffset
    // and dataEnd must then be filled in).
    bool checkLayout = true;
    // Repair: when set, only the written targets it accepts are unpacked (each with
    // the directories above it); the rest of the archive is neither read nor
    // written. The whole archive is still planned and judged by every rule above,
    // so that one the launcher would refuse is refused here too.
    std::function<bool(const std::string& target)> only;
};

// The plan, or why the archive is refused. The rules: names mapped by `rule` (see
// MapEntryName) and refused when unsafe; an empty name skipped; among file entries
// whose targets are one file (TargetKey) the last is written; a name that is both a
// file and a directory, or with a part that is one of the launcher's own names
// (platform::LauncherNamePart: its record, kept parts, lock, temporaries, log,
// settings, keys), refused; entries whose data overlap refused. A refusal that
// concerns one entry has that entry's mapped name as its context.
platform::Expected<UnpackPlan> PlanUnpack(const std::vector<PlanEntry>& entries,
                                          const PlanOptions& options);

}  // namespace unzip
