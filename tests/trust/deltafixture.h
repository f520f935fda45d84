// Shared by the delta tests: file contents of a fixed seed, the edits a new
// version makes to them, and zstd frames written by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trust/signedlist.h"

namespace trusttest {

// `size` bytes of a fixed seed: half incompressible, half words, as game data is.
std::string DataBytes(size_t size, uint32_t seed);

// A new version of `old`: `share` of its 64 KB blocks get new bytes (at least
// one), and `inserted` bytes appear after its first third.
std::string EditedVersion(const std::string& old, double share, size_t inserted, uint32_t seed);

// The delta line for making `target` from `base` with the patch `patch`.
trust::ListedDelta DeltaLine(const std::string& path, const std::string& base,
                             const std::string& target, const std::string& patch);

// A zstd frame written by hand: window 2^windowLog (no single-segment frame), the
// content size stated in 4 bytes or not at all, then raw blocks (bytes, last?).
std::string RawFrame(int windowLog, std::optional<uint32_t> contentSize,
                     const std::vector<std::pair<std::string, bool>>& blocks);

// Config.bin of an installation at `version` (its first 16-bit field).
std::string ConfigBin(int version);

}  // namespace trusttest
