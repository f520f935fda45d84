// Delta patches: a zstd frame that rebuilds a target file from a base file given
// to the decoder as its prefix (ZSTD_DCtx_refPrefix), so that a small change to a
// large file downloads as a small patch. Made by the publisher (deltamake.h) and
// applied by the launcher, which trusts a patch only as far as its signed delta
// line: the base and target are checked by size and SHA-256, the decoder's window
// is bounded by what those sizes need, and the output may not exceed the target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace platform {
class DurableBatch;
}

namespace delta {

// The window (log2 of its size) a patch from `baseSize` to `targetSize` bytes is
// made with, and the largest a launcher lets its decoder use: every base byte in
// reach from every target byte (the base lies just before the target in the
// window), and never more. nullopt when the larger file exceeds zstd's largest
// window, so that no patch can cover it.
std::optional<int> DeltaWindowLog(uint64_t baseSize, uint64_t targetSize);

// Why a patch could not be applied, as Error::code() of its kBadData errors
// (FaultOf reads it). Other errors (a write that failed, a full disk, a cancelled
// run) keep their own kind.
enum class DeltaFault {
    kNone = 0,
    kNoBase,       // no installed copy to apply it to
    kBaseChanged,  // the installed copy is not the delta's base
    kBadPatch,     // the patch file is not the published one, or zstd refused it
    kWrongResult,  // what it rebuilt is not the target
    kUnsupported,  // sizes beyond what a patch can cover
};
DeltaFault FaultOf(const platform::Error& error);

// The frame header's promises, checked before a byte is decoded: one zstd frame
// (no skippable one, no dictionary ID), its content size stated and equal to
// `targetSize`, its window at most 2^windowLog. `head` is the patch's first bytes
// (kDeltaHeaderMax of them, or all of a shorter patch).
constexpr size_t kDeltaHeaderMax = 18;  // ZSTD_FRAMEHEADERSIZE_MAX
platform::Status CheckDeltaHeader(std::string_view head, uint64_t targetSize, int windowLog);

struct DeltaControl {
    // Polled between blocks; once true the application stops with
    // Error::Cancelled() and the target stays as it was.
    std::function<bool()> cancelled;
    // Bytes of the target rebuilt so far, after each block.
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Takes the rebuilt file to make it durable later; nullptr: synced at once.
    platform::DurableBatch* batch = nullptr;
    // When set, receives the most memory the decoder held (its buffers are sized
    // by the frame's window and content size, within the limits above).
    size_t* decoderMemory = nullptr;
};

// The decoder alone, over memory and callbacks (what the fuzz target drives):
// `read` fills up to `size` bytes of the patch and gives how many (0 at its end);
// `write` takes each piece of the target in order. Succeeds only when the patch is
// one valid frame that rebuilds exactly `targetSize` bytes and nothing follows it;
// never passes more than `targetSize` bytes to `write`.
using PatchReader = std::function<platform::Expected<size_t>(uint8_t* data, size_t size)>;
using TargetWriter = std::function<platform::Status(const uint8_t* data, size_t size)>;
platform::Status DecodeDelta(std::span<const uint8_t> base, const PatchReader& read,
                             uint64_t targetSize, int windowLog, const TargetWriter& write,
                             const DeltaControl& control = {});

// Applies the downloaded patch at `patchPath` (a plain path) to the installed file
// `installedPath` (resolved without regard to case, as every installed name is), as
// `delta` describes it: the patch must have its listed size and SHA-256, the
// installed copy the base's; the result is written to a temporary beside it and
// renamed over it only once its size and SHA-256 are the target's. Any failure
// leaves the installed file as it was and says why (see DeltaFault).
platform::Status ApplyDelta(const std::string& installedPath, const std::string& patchPath,
                            const trust::ListedDelta& delta, const DeltaControl& control = {});

}  // namespace delta
