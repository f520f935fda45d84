// What unpacking an archive installs, read with the launcher's ZIP reader and
// planned by its unpacking planner: every entry read and its CRC-32 checked, and
// the size and SHA-256 of each file entry the launcher writes. The publisher lists
// these; `orv-publish verify` compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace publish {

// Opens the archive at `path`, plans it as the launcher would unpack its download
// of `serverName` (which lands at that name with '_' as '/'), reads every entry to
// its end (the reader checks each CRC-32) and gives the written entries in
// central-directory order. A refusal says why, with the entry as its context.
platform::Expected<std::vector<trust::ListedEntry>> ScanArchive(const std::string& path,
                                                                const std::string& serverName);

}  // namespace publish
