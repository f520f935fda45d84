// The block files of a signed set (trust/blockhashes.h): the block hashes of every
// served file and archive entry large enough to be mended by the block, one file
// per contents, written beside the manifest under a name that holds its own hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "trust/blockhashes.h"

namespace publish {

struct BlockOptions {
    uint64_t blockSize = trust::kDefaultBlockSize;
    // Contents smaller than this get no block hashes; 0: none get any.
    uint64_t from = trust::kDefaultBlocksFrom;

    // The block size contents of `size` bytes are hashed by; 0 when not by block.
    uint64_t BlockSizeFor(uint64_t size) const { return from != 0 && size >= from ? blockSize : 0; }
};

// The served name of the block file for the contents of `path` (a served name or
// an installed path): see ServedNameFor.
std::string BlockFileNameFor(const std::string& path, const trust::Digest& blockFileSha256);

class BlockFiles {
  public:
    // The block hashes of the contents of `size` bytes and `sha256` found at `path`
    // (whose name the file takes), hashed by `blockSize`. Contents met again (two
    // files of the same bytes) keep their first file.
    void Add(const std::string& path, uint64_t size, const trust::Digest& sha256,
             uint64_t blockSize, const std::vector<trust::Digest>& hashes);

    // The list's `blocks` lines, in the order the contents were added.
    const std::vector<trust::ListedBlocks>& lines() const { return lines_; }

    // Writes into `dir` each block file that is not there yet, synced; one there
    // with other bytes is refused (its name was made from other bytes).
    platform::Status Write(const std::string& dir) const;

  private:
    std::vector<trust::ListedBlocks> lines_;
    std::vector<std::string> bytes_;  // each line's file
};

}  // namespace publish
