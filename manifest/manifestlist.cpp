/*
 * Collects a manifest's version lines into fixed arrays of names and versions, along with the
 * highest version seen. Take either marks the list invalid or raises the target and passes a name
 * on to AddFile. Both only add to what is there, so Reset has to come before another manifest is
 * read.
 */
#include "manifest/manifestlist.h"

#include <cstring>

namespace manifest {

void FileList::Reset() {
    std::memset(szFileNames, 0, sizeof szFileNames);
    std::memset(nFileVersions, 0, sizeof nFileVersions);
    nTargetVersion = 0;
    nFileCount = 0;
    bOverflow = 0;
    bBadVersion = 0;
    invalidReason.clear();
}

void FileList::MarkInvalid(int& flag, std::string reason) {
    flag = 1;
    // The first reason stays; later faults still set their own flag.
    if (invalidReason.empty())
        invalidReason = std::move(reason);
}

int FileList::AddFile(const char* name, int version) {
    const size_t len = std::strlen(name);
    if (nFileCount >= kMaxUpgradeFiles) {
        MarkInvalid(bOverflow, "more than " + std::to_string(kMaxUpgradeFiles) + " files listed");
        return 1;
    }
    // A slot's last byte is reserved for the terminator, so a name of exactly kUpgradeNameSize
    // characters is already too long.
    if (len >= kUpgradeNameSize) {
        MarkInvalid(bOverflow, "a file name longer than " + std::to_string(kUpgradeNameSize - 1) +
                                   " characters: " + std::string(name, 40) + "...");
        return 1;
    }
    std::memset(szFileNames[nFileCount], 0, kUpgradeNameSize);
    std::memcpy(szFileNames[nFileCount], name, len);
    nFileVersions[nFileCount] = version;
    ++nFileCount;
    return 1;
}

void FileList::Take(const VersionLine& line) {
    if (!line.invalid.empty()) {
        MarkInvalid(bBadVersion, line.invalid);
        return;
    }
    if (nTargetVersion < line.version)
        nTargetVersion = line.version;
    if (!line.name.empty())
        AddFile(line.name.c_str(), line.written);
}

}  // namespace manifest
