// The files a manifest lists for one installation, in a table of fixed size, with
// the version the installation reaches once they are in place.
#pragma once

#include <string>

#include "manifest/manifestline.h"

namespace manifest {

constexpr int kMaxUpgradeFiles = 512;
constexpr int kUpgradeNameSize = 64;

class FileList {
  public:
    FileList() { Reset(); }

    // Empties the list; nTargetVersion becomes 0.
    void Reset();
    // Appends a file; always 1. A name that does not fit an entry, or a file past
    // the table's end, is not stored cut: it marks the list as overflowed.
    int AddFile(const char* name, int version);
    // A version line: raises the target and lists its file (with the version as
    // written), or marks the list as one with a bad version.
    void Take(const VersionLine& line);

    char szFileNames[kMaxUpgradeFiles][kUpgradeNameSize];
    // As written on the manifest line (before the x10 rule).
    int nFileVersions[kMaxUpgradeFiles];
    int nTargetVersion;
    int nFileCount;
    // Set when the manifest named a file that the table cannot hold; such a list
    // must not be worked through (a later version would be recorded without it).
    int bOverflow;
    // Set when a line newer than the installation carries a version (after the x10
    // rule) outside kMinListedVersion..kMaxListedVersion: it would be recorded cut
    // to 16 bits, and every later run would find the installation in a state no
    // manifest describes. Such a line lists nothing and raises no target.
    int bBadVersion;
    // Why the list must not be worked through (bOverflow, bBadVersion); the first
    // such line's cause.
    std::string invalidReason;

  private:
    void MarkInvalid(int& flag, std::string reason);
};

}  // namespace manifest
