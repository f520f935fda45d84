// What to fetch to bring back the files a check found missing or damaged: the
// plain file itself, or the archive that installs an entry (of which only the
// damaged entries are unpacked). Files that no published version provides can
// only be named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/spacecheck.h"
#include "repair/verify.h"
#include "trust/signedlist.h"

namespace repair {

struct RepairFetch {
    std::string name;  // the patch file, as the list and the manifest name it
    uint64_t size = 0;
    trust::Digest sha256{};
    bool archive = false;
    // The damaged files it brings back, each with what it must be: the plain file,
    // or the entries of the archive to unpack (no other entry is written).
    std::vector<ExpectedFile> files;
};

struct Unrepairable {
    Problem problem;
    std::string why;  // for people: why it cannot be fetched, and what to do
};

struct RepairPlan {
    std::vector<RepairFetch> fetches;  // in manifest order
    std::vector<Unrepairable> unrepairable;
    // The list the plan was made from (its block hashes and archive entries, for a
    // repair that fetches only the damaged parts); null when there is none.
    const trust::SignedList* list = nullptr;
    uint64_t DownloadBytes() const;
    bool empty() const { return fetches.empty() && unrepairable.empty(); }
};

// The plan for `problems` (from Verify against `list`; nullptr when the server
// publishes none). A problem whose file no patch file of the list installs (known
// only to the record), and every problem when there is no list, is unrepairable.
RepairPlan PlanRepair(const std::vector<Problem>& problems, const trust::SignedList* list);

// What the plan's fetches need on disk (see CheckSpace); `stagingDir` is where
// archives wait to be unpacked.
std::vector<SpaceItem> SpaceItemsOf(const RepairPlan& plan, const std::string& stagingDir);

}  // namespace repair
