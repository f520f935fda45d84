// Whether the installation's file system has room for a run, worked out before
// the first patch file is requested: too little, and nothing is fetched or changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace repair {

// One patch file a run fetches.
struct SpaceItem {
    std::string path;  // where it lands, relative to the installation directory
    uint64_t download = 0;
    // The size comes from the signed list. False: from the server's Content-Length,
    // taken with a margin (and an archive's unpacked size is then unknown).
    bool listed = true;
    bool archive = false;
    // What the archive writes, when the list gives it: installed path and size.
    std::vector<std::pair<std::string, uint64_t>> entries;
    uint64_t kept = 0;  // bytes of it already on disk in a kept part
    // A delta step before the download (its worst patch and the copy it rebuilds
    // beside the installed one): on the disk together for a moment, then gone or
    // in place of the old copy. 0: no delta offered.
    uint64_t deltaPatch = 0;
    uint64_t deltaRebuilt = 0;
};

struct SpaceNeed {
    uint64_t needed = 0;  // bytes
    uint64_t free = 0;    // bytes available to this process
    bool enough() const { return needed <= free; }
    // "Not enough disk space.\nNeeded: 1.2 GB, free: 300 MB" (the box's text).
    std::string Message() const;
};

// The items of a run that fetches the patch files `names` (in order; manifest
// names) of `list`: sizes and unpacked entries as listed. A name the list does not
// give is left out (the run refuses it anyway).
std::vector<SpaceItem> SpaceItemsOf(const trust::SignedList& list,
                                    const std::vector<std::string>& names);

// What a run of `items` (in the order it fetches them) needs at its worst moment,
// counted in whole blocks of `block` bytes, plus a reserve for the launcher's own
// records. The run is played through: each file is written beside the one it
// replaces (`currentSize` of a path, 0 when there is none) and then takes its
// place; an archive lies on the disk while its entries are unpacked, two at a
// time, and then goes; a kept part already holds its bytes. Files without a listed
// size count their Content-Length and 10% more; an archive without listed entries
// counts that much again unpacked. A delta step counts its patch and rebuilt copy
// just before its file (whose full download still counts: a failed delta fetches
// it whole).
uint64_t SpaceNeeded(const std::vector<SpaceItem>& items, uint64_t block,
                     const std::function<uint64_t(const std::string& path)>& currentSize);

// The file system holding `dir`: bytes free to this process and its block size.
platform::Expected<std::pair<uint64_t, uint64_t>> FreeSpace(const std::string& dir);

// The run's need against the free space of the installation in `dir`, with the
// sizes of the files there now (matched without regard to case).
platform::Expected<SpaceNeed> MeasureSpace(const std::vector<SpaceItem>& items,
                                           const std::string& dir = ".");

// MeasureSpace, failing with Error::Kind::kNoSpace and the message above when it
// is not enough.
platform::Status CheckSpace(const std::vector<SpaceItem>& items, const std::string& dir = ".");

}  // namespace repair
