// An archive's damaged entries fetched by themselves: the archive's end record and
// central directory by range, judged as the whole archive would be (names, the
// launcher's own names, overlaps, counts) and checked against the entries the
// signed list says it installs before any of it is used; then each damaged
// entry's local header and data by range, read with the launcher's ZIP reader
// (its CRC-32 checked), checked against its listed size and SHA-256 (block by
// block as it streams, when its contents have block hashes), and put in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "repair/blockrepair.h"
#include "repair/verify.h"
#include "trust/signedlist.h"

namespace repair {

struct EntryReport {
    size_t entries = 0;    // fetched by themselves and in place
    uint64_t fetched = 0;  // bytes of the archive fetched
    int requests = 0;
    bool noRanges = false;  // the server sends whole files only
};

// Brings back `wanted` (entries `archive` installs, as the list gives them) from
// the archive at `with.baseUrl` + its name. Each entry that is in place (renamed
// over the damaged copy, made durable by `with.batch`) goes to `landed`; on a
// failure, with why, those not in `landed` are for the whole archive to bring.
// `lists` gives the block hashes of an entry's contents, when it has them.
platform::Status FetchEntries(const trust::ListedFile& archive,
                              const std::vector<const ExpectedFile*>& wanted,
                              const trust::SignedList& lists, const RangedRepair& with,
                              std::vector<const ExpectedFile*>& landed, EntryReport& report);

}  // namespace repair
