// Checking one installed file against the size and SHA-256 it should have, and
// the "already in place" check of a patch file whose version is not recorded yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/names.h"
#include "repair/installrecord.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"

namespace repair {

enum class Fault {
    kNone,
    kMissing,
    kNotAFile,  // a directory (or a FIFO, a device) where the file should be; the
                // detail says which
    kWrongSize,
    kChangedContent,
    kUnreadable,
};

// "missing", "wrong size", ...
const char* FaultText(Fault fault);

enum class Depth {
    // Size and modification time against the record; only a file whose size or
    // time differs from its record entry (or, with `hashUnrecorded`, that has none)
    // is hashed.
    kQuick,
    // Every file hashed.
    kFull,
};

struct CheckOptions {
    Depth depth = Depth::kQuick;
    // Quick: hash a file the record does not know, instead of taking its size alone.
    bool hashUnrecorded = false;
};

struct FileState {
    Fault fault = Fault::kNone;
    std::string detail;  // what was found, for people ("12 bytes instead of 2048")
    bool hashed = false;
    uint64_t size = 0;  // as found
    int64_t mtimeNs = 0;
    trust::Digest sha256{};   // when hashed
    platform::Located where;  // the lookup of its path
};

// Checks `path` (relative to the current directory, matched without regard to
// ASCII case) against `size` and `sha256`. `recorded` is the record's entry for it,
// if any; `depth` says how far its word is taken.
FileState CheckFile(const std::string& path, uint64_t size, const trust::Digest& sha256,
                    const std::optional<RecordedFile>& recorded, const CheckOptions& options);

// A patch file of a version not yet recorded that is already installed as listed: a
// plain file at its path with its listed size and SHA-256, an archive with every
// entry it writes so (an archive that writes no file is never taken as in place:
// its directories may be what it brings). Files hashed on the way are noted in
// `record` (if given), so that the next check of them is quick.
// `where`, when given, receives a plain file's lookup, for its download.
bool AlreadyInPlace(const trust::ListedFile& file, InstallRecord* record,
                    platform::Located* where = nullptr);

// Where a patch file of the server's name lands ('_' becomes '/').
std::string InstalledPathOf(const std::string& serverName);

}  // namespace repair
