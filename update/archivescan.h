// What unpacking an archive installs, read with the launcher's ZIP reader: every
// entry read and its CRC-32 checked, and the size and SHA-256 of each file entry
// the launcher writes. The publisher lists these; `orv-publish verify` compares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "update/signedlist.h"

class CUnzipFile;

namespace trust {

// The launcher unpacks a patch file when its name ends in "zip" in any case.
bool IsArchiveName(std::string_view name);

// One entry of the archive as the launcher's unpacking treats it.
struct PlannedEntry {
    uint32_t index = 0;  // in the central directory
    std::string path;    // installed path, '/' between directories
    bool write = false;  // false: a directory, an empty name, or a later entry wins
};

// The unpacking plan of the archive open in `zip`: the launcher's name rules ('_'
// and '\' to '/'; absolute, drive-letter, ".." and NUL names refused; among names
// equal without regard to ASCII case the last is written). A refusal names the
// entry.
platform::Expected<std::vector<PlannedEntry>> PlanArchive(CUnzipFile& zip);

// Opens the archive, plans it, reads every entry to its end (the reader checks
// each CRC-32) and gives the written entries in central-directory order.
platform::Expected<std::vector<ListedEntry>> ScanArchive(const std::string& path);

}  // namespace trust
