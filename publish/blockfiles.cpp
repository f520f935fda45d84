/*
 * Collects block hashes in memory as finished files, each with the list line that describes it,
 * and writes them to a folder later. lines_ and bytes_ run in parallel: the file of lines_[i] is
 * bytes_[i], so both must grow together. Contents are told apart by size and SHA-256, not by path.
 */
#include "publish/blockfiles.h"

#include <cerrno>

#include "platform/wholefile.h"
#include "publish/publishfolder.h"

namespace publish {

std::string BlockFileNameFor(const std::string& path, const trust::Digest& blockFileSha256) {
    return ServedNameFor(path, blockFileSha256, ".blocks");
}

void BlockFiles::Add(const std::string& path, uint64_t size, const trust::Digest& sha256,
                     uint64_t blockSize, const std::vector<trust::Digest>& hashes) {
    for (const trust::ListedBlocks& line : lines_) {
        if (line.size == size && line.sha256 == sha256)
            return;
    }
    std::string bytes = trust::BlockFileBytes(hashes);
    auto fileSha = trust::HashBytes(bytes);
    if (!fileSha)
        return;  // out of memory: these contents go without block hashes
    // The name and the last two fields describe the block file itself, while size and sha256
    // describe the contents it was made from.
    lines_.push_back(
        {size, sha256, blockSize, BlockFileNameFor(path, *fileSha), bytes.size(), *fileSha});
    bytes_.push_back(std::move(bytes));
}

platform::Status BlockFiles::Write(const std::string& dir) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const trust::ListedBlocks& line = lines_[i];
        const std::string path = JoinPath(dir, line.name);
        auto existing = ReadIfPresent(path, trust::kMaxBlockFileSize);
        if (!existing)
            return std::move(existing).error();
        // A file that already holds the same bytes is left alone, so writing the same set again
        // succeeds.
        if (*existing) {
            if (**existing != bytes_[i])
                return FolderProblem(line.name, "exists with other contents than its name says");
            continue;
        }
        if (auto made = platform::CreateNewFile(path, bytes_[i], 0644); !made)
            return made;
    }
    return {};
}

}  // namespace publish
