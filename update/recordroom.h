// Room for the launcher's record (Config.bin) on a disk that a cut-off download
// filled: the kept parts of downloads never keep a version from being recorded.
#pragma once

#include <functional>

#include "platform/error.h"
#include "transfer/partstore.h"

namespace update {

// Runs `store`, a write of the record. When it fails for lack of space and the
// kept parts in `parts` hold what the run needs at the least (SpaceNeed, no files
// counted), they are dropped and `store` runs once more. Still no room:
// Error::Kind::kNoSpace whose cause is the box's text, "Not enough disk space."
// with both figures. Any other failure is `store`'s own.
platform::Status StoreMakingRoom(const std::function<platform::Status()>& store,
                                 transfer::PartStore parts = transfer::PartStore());

}  // namespace update
