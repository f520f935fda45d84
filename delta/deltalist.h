// What a signed list says a set installs, path by path, and whether a delta line
// rebuilds exactly that: a delta is only of use when its target is the file the
// set leaves at its path once every listed file is in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace delta {

// Where a listed file or entry lands and what it holds.
struct InstalledFile {
    std::string path;    // as listed (entries) or the server's name with '/' (plain files)
    std::string source;  // the listed file that brings it (an archive for an entry)
    uint64_t size = 0;
    trust::Digest sha256{};
};

// Every path the list's files write, each with the last writer in list (manifest)
// order: a plain file lands at its name with '_' as '/', an archive (a name ending
// in "zip" in any case, as the launcher decides) installs its listed entries and
// not itself. Paths that differ only in ASCII case are one file, as in an
// installation.
class InstalledContents {
  public:
    explicit InstalledContents(const trust::SignedList& list);
    const InstalledFile* Find(std::string_view path) const;
    size_t size() const { return byKey_.size(); }

  private:
    std::unordered_map<std::string, InstalledFile> byKey_;
};

// Refused (kBadData, naming the path) when no listed file writes `delta.path`, or
// when what the set leaves there is not the delta's target.
platform::Status CheckDeltaTarget(const InstalledContents& contents,
                                  const trust::ListedDelta& delta);

}  // namespace delta
