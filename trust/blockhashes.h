// Block hashes: the SHA-256 of each block of a large file, so that a damaged copy
// (or a kept part of a download) is mended by fetching only the blocks that differ.
//
// The signed list names them in one line per file contents (a `blocks` line, see
// signedlist.h): the contents' size and SHA-256, the block size, and the block file
// served beside the manifest:
//
//     blocks 104857600 9f2c... 1048576 data_world.pak.5e1c0d9a2b7f4e61.blocks 3200 5e1c...
//
// The block file holds the 32-byte SHA-256 of each block in order and nothing else;
// the last block may be shorter than the others. Its name holds its own hash, so a
// name is never served with other bytes and caches may keep it for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/sha256.h"

namespace trust {

// What the publisher writes unless told otherwise: 1 MiB blocks, for files of 4 MiB
// and more (a smaller file is fetched whole as cheaply).
constexpr uint64_t kDefaultBlockSize = 1 << 20;
constexpr uint64_t kDefaultBlocksFrom = 4 << 20;
// Block sizes a list may give: small enough to bound a block's memory, large
// enough that the block file stays small beside the file.
constexpr uint64_t kMinBlockSize = 4096;
constexpr uint64_t kMaxBlockSize = 64 << 20;
// A block file is read into memory: 16 MiB covers a 512 GiB file at 1 MiB blocks.
constexpr uint64_t kMaxBlockFileSize = 16 << 20;

struct ListedBlocks {
    uint64_t size = 0;  // of the contents the hashes describe
    Digest sha256{};
    uint64_t blockSize = 0;
    std::string name;  // the block file, served beside the manifest
    uint64_t fileSize = 0;
    Digest fileSha256{};

    uint64_t Count() const { return (size + blockSize - 1) / blockSize; }
    uint64_t Start(uint64_t block) const { return block * blockSize; }
    // Bytes of block `block` (the last one may be short).
    uint64_t Length(uint64_t block) const;
};

bool IsAcceptableBlockSize(uint64_t blockSize);

// The block file's hashes, once its bytes are the listed ones (size and SHA-256).
platform::Expected<std::vector<Digest>> ReadBlockFile(std::string_view bytes,
                                                      const ListedBlocks& listed);
// The block file of `hashes`.
std::string BlockFileBytes(const std::vector<Digest>& hashes);

// The SHA-256 of each block of bytes that stream in (none with a block size of 0).
class BlockHasher {
  public:
    explicit BlockHasher(uint64_t blockSize) : blockSize_(blockSize) {}

    void Add(const void* data, size_t size);
    // The hashes of every block, the last (short) one included.
    platform::Expected<std::vector<Digest>> Finish();

  private:
    uint64_t blockSize_;
    uint64_t filled_ = 0;  // bytes of the current block so far
    Sha256 hash_;
    std::vector<Digest> done_;
    bool failed_ = false;
};

// Checks bytes against their block hashes as they come, each block as it completes,
// so that bytes that are not the listed ones are refused at their first block.
class BlockCheck {
  public:
    BlockCheck(const ListedBlocks& line, const std::vector<Digest>& hashes)
        : line_(line), hashes_(hashes) {}

    // The bytes from here on are those of block `block` from its start.
    void Begin(uint64_t block);
    // The next bytes, going on into the following blocks. A block that completes
    // with another hash fails with Kind::kNotPublished, naming the block.
    platform::Status Add(const void* data, size_t size);
    // Where the next byte goes, within the contents.
    uint64_t next() const { return line_.Start(block_) + filled_; }

  private:
    const ListedBlocks& line_;
    const std::vector<Digest>& hashes_;
    uint64_t block_ = 0;
    uint64_t filled_ = 0;
    Sha256 hash_;
};

struct FileBlocks {
    FileHash file;
    std::vector<Digest> blocks;
};
// Reads the file once: its size and SHA-256 and the hash of each block.
platform::Expected<FileBlocks> HashFileBlocks(const std::string& path, uint64_t blockSize);

}  // namespace trust
