// Repair by the block: a damaged file whose contents have block hashes is
// mended from its sound blocks and only the damaged ones, fetched by range and
// each checked against its hash, then checked whole before it replaces the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "repair/rangesource.h"
#include "trust/blockhashes.h"

namespace platform {
class DurableBatch;
}

namespace repair {

// What a repair by ranges needs besides the file.
struct RangedRepair {
    RangeFetcher ranges;
    // Fetches a small listed file whole into `localPath` (the block file), checked
    // against its size and SHA-256.
    std::function<platform::Status(const std::string& url, const std::string& localPath,
                                   uint64_t size, const trust::Digest& sha256)>
        fetchListed;
    std::string baseUrl;
    std::string stagingDir;  // where fetched bytes wait, inside the installation
    // Told how far the damaged parts have come, as they come.
    std::function<void(const PartBytes&)> progress;
    platform::DurableBatch* batch = nullptr;  // makes the mended file durable
};

// Fetches `spans` of the patch file at `url` (`fileSize` bytes) through
// `with.ranges`, each byte handed to `take`; adds the requests made to `requests`.
// A server that sends whole files only sets `noRanges` and fails (nothing came).
platform::Status FetchSpans(
    const RangedRepair& with, const std::string& url, uint64_t fileSize,
    std::vector<ByteSpan> spans,
    const std::function<platform::Status(uint64_t offset, const char* data, size_t size)>& take,
    int& requests, bool& noRanges);

struct BlockReport {
    uint64_t blocks = 0;
    uint64_t damaged = 0;
    uint64_t damagedBytes = 0;
    uint64_t fetchedBytes = 0;  // of the file's blocks (the block file's aside)
    int requests = 0;
    bool noRanges = false;  // the server sends whole files only
};

// The block hashes of listed contents, from their block file (fetched whole into
// the staging folder, checked against its listed size and SHA-256, then removed).
platform::Expected<std::vector<trust::Digest>> FetchBlockHashes(const trust::ListedBlocks& blocks,
                                                                const RangedRepair& with);

// Where the listed contents lie on the server: in the patch file at `url` of
// `fileSize` bytes, from byte `at` (0 for a plain file; an archive's stored entry
// lies further in, and its CRC-32 is checked too).
struct ServedContents {
    std::string url;
    uint64_t fileSize = 0;
    uint64_t at = 0;
    std::optional<uint32_t> crc32{};
};

// Mends the installed file at `path` (relative to the current directory) into the
// `blocks.size` bytes of SHA-256 `blocks.sha256` that `served` holds: the block
// file is fetched, the installed copy hashed block by block, the damaged blocks
// fetched by range, and the file built beside the copy and renamed over it once
// its SHA-256 is the listed one. Nothing is placed when any of it fails, and the
// reason says why (the file is then to be fetched whole).
platform::Status MendByBlocks(const std::string& path, const ServedContents& served,
                              const trust::ListedBlocks& blocks, const RangedRepair& with,
                              BlockReport& report);

}  // namespace repair
