/*
 * Hashes data in fixed blocks and checks bytes against those hashes. BlockHasher makes the digests
 * as data streams in, BlockFileBytes joins them into a block file, and ReadBlockFile takes one
 * apart again after comparing it with its listed size and SHA-256. BlockCheck compares incoming
 * bytes with such digests; it keeps references to the listed line and the digests, so both must
 * outlive it. Neither streaming class depends on how the input is cut into pieces.
 */
#include "trust/blockhashes.h"

#include <algorithm>
#include <cstring>

namespace trust {

namespace {

using Kind = platform::Error::Kind;

constexpr size_t kDigestSize = sizeof(Digest);

}  // namespace

// With 10000 bytes in blocks of 4096 the lengths are 4096, 4096 and 1808, and 0 from block 3 on,
// which BlockCheck takes as the end.
uint64_t ListedBlocks::Length(uint64_t block) const {
    const uint64_t start = Start(block);
    return start >= size ? 0 : std::min(blockSize, size - start);
}

bool IsAcceptableBlockSize(uint64_t blockSize) {
    return blockSize >= kMinBlockSize && blockSize <= kMaxBlockSize;
}

// Needs a listed.blockSize other than 0, since Count divides by it.
platform::Expected<std::vector<Digest>> ReadBlockFile(std::string_view bytes,
                                                      const ListedBlocks& listed) {
    // The size is compared first, which refuses a file of the wrong length without hashing it.
    if (bytes.size() != listed.fileSize)
        return platform::Error(Kind::kNotPublished, "its contents were not the published ones (" +
                                                        std::to_string(bytes.size()) +
                                                        " bytes instead of the listed " +
                                                        std::to_string(listed.fileSize) + ")");
    auto hash = HashBytes(bytes);
    if (!hash)
        return std::move(hash).error();
    if (*hash != listed.fileSha256)
        return platform::Error(Kind::kNotPublished,
                               "its contents were not the published ones (SHA-256 " + ToHex(*hash) +
                                   ", listed " + ToHex(listed.fileSha256) + ")");
    // The list's reader has checked that the size holds one hash per block.
    if (bytes.size() != listed.Count() * kDigestSize)
        return platform::Error(Kind::kBadData, "the block file does not hold one hash per block");
    std::vector<Digest> out(bytes.size() / kDigestSize);
    for (size_t i = 0; i < out.size(); ++i)
        std::memcpy(out[i].data(), bytes.data() + i * kDigestSize, kDigestSize);
    return out;
}

std::string BlockFileBytes(const std::vector<Digest>& hashes) {
    std::string out;
    out.reserve(hashes.size() * kDigestSize);
    for (const Digest& d : hashes)
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return out;
}

void BlockHasher::Add(const void* data, size_t size) {
    // With a block size of 0 the loop below would take 0 bytes a turn and never end.
    if (blockSize_ == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, blockSize_ - filled_));
        hash_.Update(p, n);
        p += n;
        size -= n;
        filled_ += n;
        if (filled_ == blockSize_) {
            auto d = hash_.Final();
            failed_ = failed_ || !d;
            // A failed hash leaves a zero digest in its place, and failed_ makes Finish return an
            // error instead of the list.
            done_.push_back(d ? *d : Digest{});
            filled_ = 0;
        }
    }
}

platform::Expected<std::vector<Digest>> BlockHasher::Finish() {
    // Only a short last block is still open here: 10000 bytes at 4096 leave 1808, while 8192 leave
    // none and add no digest.
    if (filled_ > 0) {
        auto d = hash_.Final();
        failed_ = failed_ || !d;
        done_.push_back(d ? *d : Digest{});
        filled_ = 0;
    }
    if (failed_)
        return platform::Error(Kind::kOutOfMemory, "OpenSSL could not hash the blocks");
    return std::move(done_);
}

void BlockCheck::Begin(uint64_t block) {
    if (filled_ > 0)
        (void)hash_.Final();  // the block left unfinished is dropped
    block_ = block;
    filled_ = 0;
}

// Success covers only the blocks completed so far; bytes of an unfinished block are compared when
// its last byte comes.
platform::Status BlockCheck::Add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const uint64_t length = line_.Length(block_);
        // Past the last block the length is 0, so an extra byte fails here; the first test also
        // keeps hashes_[block_] in range when there are fewer hashes than blocks.
        if (block_ >= hashes_.size() || length == 0)
            return platform::Error(Kind::kNotPublished,
                                   "its contents were not the published ones "
                                   "(longer than the listed " +
                                       std::to_string(line_.size) + " bytes)");
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - filled_));
        hash_.Update(p, n);
        p += n;
        size -= n;
        filled_ += n;
        if (filled_ < length)
            continue;
        auto digest = hash_.Final();
        if (!digest)
            return std::move(digest).error();
        if (*digest != hashes_[block_])
            return platform::Error(Kind::kNotPublished,
                                   "its contents were not the published ones (block " +
                                       std::to_string(block_ + 1) + " of " +
                                       std::to_string(hashes_.size()) + " differs)");
        ++block_;
        filled_ = 0;
    }
    return {};
}

platform::Expected<FileBlocks> HashFileBlocks(const std::string& path, uint64_t blockSize) {
    BlockHasher blocks(blockSize);
    // The callback gets the pieces HashFile reads, so the whole-file hash and the block hashes
    // come from the same bytes.
    auto file = HashFile(path, [&](const uint8_t* data, size_t size) { blocks.Add(data, size); });
    if (!file)
        return std::move(file).error();
    auto hashes = blocks.Finish();
    if (!hashes)
        return std::move(hashes).error();
    return FileBlocks{*file, std::move(*hashes)};
}

}  // namespace trust
