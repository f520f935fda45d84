// The bytes a served set installs at one path, as a file the delta maker can map:
// a plain file is already one; an archive entry is unpacked by the launcher's own
// reader and planner (the entry its plan writes there) into a file of its own.
#pragma once

#include <string>

#include "platform/error.h"
#include "trust/sha256.h"

namespace publish {

// Unpacks the entry that unpacking `archivePath` (served as `serverName`) writes
// at `installedPath` into `outPath`, which must not exist; the reader checks its
// CRC-32 on the way. On failure nothing is left at `outPath`. The size and
// SHA-256 are of the bytes written.
platform::Expected<trust::FileHash> ExtractInstalledEntry(const std::string& archivePath,
                                                          const std::string& serverName,
                                                          const std::string& installedPath,
                                                          const std::string& outPath);

}  // namespace publish
