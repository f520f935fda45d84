// Making delta patches (the publisher's side of update/delta.h): one zstd frame
// that rebuilds a target file from a base file, with long-distance matching and a
// window that keeps the whole base in reach (DeltaWindowLog). Both files are
// mapped, not copied, so memory grows with zstd's tables, not with the files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"
#include "trust/sha256.h"

namespace publish {

constexpr int kDefaultDeltaLevel = 3;
// The compression levels zstd offers (1 to 22).
bool IsDeltaLevel(int level);

struct DeltaMakeOptions {
    int level = kDefaultDeltaLevel;
    // A patch that grows past this many bytes is given up (not worth serving).
    uint64_t sizeLimit = UINT64_MAX;
    // Polled between blocks: Error::Cancelled().
    std::function<bool()> cancelled;
};

struct MadeDelta {
    // False when the patch passed options.sizeLimit: nothing is left at its path.
    bool withinLimit = true;
    // Of the very bytes the patch was made from and of the patch as written.
    trust::FileHash base, target, patch;
};

// Writes the patch to `patchPath`, which must not exist yet, and syncs it; on any
// failure (or past the limit) the partial patch is removed. A failure says why:
// a file missing or unreadable, sizes beyond zstd's largest window, zstd's refusal,
// a write that failed.
platform::Expected<MadeDelta> MakeDelta(const std::string& basePath, const std::string& targetPath,
                                        const std::string& patchPath,
                                        const DeltaMakeOptions& options = {});

}  // namespace publish
