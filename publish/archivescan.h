// What unpacking an archive installs, read with the launcher's ZIP reader and
// planned by its unpacking planner: every entry read and its CRC-32 checked, and
// the size and SHA-256 of each file entry the launcher writes. The publisher lists
// these; `orv-publish verify` compares them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace publish {

struct ScannedEntry {
    trust::ListedEntry listed;
    uint64_t blockSize = 0;             // what `blocks` were hashed by; 0: none
    std::vector<trust::Digest> blocks;  // the SHA-256 of each block
};

// The block size to hash contents of `size` bytes by; 0 when not by block.
using BlockSizeFor = std::function<uint64_t(uint64_t size)>;

// Opens the archive at `path`, plans it as the launcher would unpack its download
// of `serverName` (which lands at that name with '_' as '/'), reads every entry to
// its end (the reader checks each CRC-32) and gives the written entries in
// central-directory order, each hashed by block too when `blocks` gives it a block
// size. A refusal says why, with the entry as its context.
platform::Expected<std::vector<ScannedEntry>> ScanArchive(const std::string& path,
                                                          const std::string& serverName,
                                                          const BlockSizeFor& blocks = {});

}  // namespace publish
