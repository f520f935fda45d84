/*
 * Turns one served file into its record for the signed list: size, SHA-256 and, for an archive,
 * the entries it installs. The file is hashed and, if an archive, scanned between two stat calls
 * that must agree. Block hashes reach the caller's BlockFiles only after that, so a refused file
 * adds nothing there.
 */
#include "publish/servedfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "publish/archivescan.h"
#include "publish/publishfolder.h"
#include "trust/blockhashes.h"
#include "trust/sha256.h"
#include "unzip/localname.h"

namespace publish {

platform::Expected<trust::ListedFile> ReadServedFile(const std::string& dir,
                                                     const std::string& name,
                                                     const std::string& namedIn,
                                                     const BlockOptions& blockOptions,
                                                     BlockFiles* blocks) {
    const std::string path = JoinPath(dir, name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return FolderProblem(name, "named in " + namedIn + " but missing");
        return platform::Error::FromErrno(errno, "looking at " + path).In(name);
    }
    if (!S_ISREG(st.st_mode))
        return FolderProblem(name, "not a regular file");
    // 0 means no block hashes, either because the caller gave no BlockFiles or because
    // BlockSizeFor returned 0.
    const uint64_t blockSize =
        blocks ? blockOptions.BlockSizeFor(static_cast<uint64_t>(st.st_size)) : 0;
    trust::FileBlocks hash;
    if (blockSize) {
        auto hashed = trust::HashFileBlocks(path, blockSize);
        if (!hashed)
            return std::move(hashed).error().In(name);
        hash = std::move(*hashed);
    } else {
        auto hashed = trust::HashFile(path);
        if (!hashed)
            return std::move(hashed).error().In(name);
        hash.file = *hashed;
    }
    trust::ListedFile file{name, hash.file.size, hash.file.sha256, {}};
    std::vector<ScannedEntry> scanned;
    if (unzip::IsArchiveName(name)) {
        auto entries = ScanArchive(path, name, [&](uint64_t size) {
            return blocks ? blockOptions.BlockSizeFor(size) : 0;
        });
        if (!entries)
            return std::move(entries).error().In(name + ": the launcher would refuse this archive");
        scanned = std::move(*entries);
        // `scanned` is kept besides these copies, as its block hashes are handed over only after
        // the second stat.
        for (const ScannedEntry& e : scanned)
            file.entries.push_back(e.listed);
    }
    // Hashed and unpacked must be the same bytes: a copy still landing (an upload,
    // an rsync) would give a list whose file and entries disagree.
    struct stat now;
    // Inode and device show a file replaced by a rename, size and time one written in place. The
    // last term ties the stat to the bytes hashed: 1000 at first and 1500 read is refused.
    if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
        now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || static_cast<uint64_t>(st.st_size) != file.size)
        return FolderProblem(name, "changed while it was read; sign again once it is complete");
    if (blocks && blockSize && file.size >= blockOptions.from)
        blocks->Add(name, file.size, file.sha256, blockSize, hash.blocks);
    for (const ScannedEntry& e : scanned) {
        // Entries are added under their own path, without the archive's name.
        if (blocks && e.blockSize)
            blocks->Add(e.listed.path, e.listed.size, e.listed.sha256, e.blockSize, e.blocks);
    }
    return file;
}

platform::Expected<trust::ListedFile> ReadServedFile(const std::string& dir,
                                                     const std::string& name,
                                                     const std::string& namedIn) {
    // With null `blocks` the options are never consulted, so their defaults do not matter.
    return ReadServedFile(dir, name, namedIn, BlockOptions{}, nullptr);
}

}  // namespace publish
