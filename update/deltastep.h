// The delta step of an update run: before a file of the signed list is fetched,
// each path it installs whose installed copy is the base of a listed delta is
// rebuilt from that copy and a small patch, so that only the patch is downloaded.
// A delta that cannot be used (no base, a changed base, a bad patch, a wrong
// result, a failed download) only means that the full file is fetched: the log
// says why, the player is not asked anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "transfer/gethttp.h"
#include "transfer/stoptoken.h"
#include "trust/signedlist.h"

namespace platform {
class DurableBatch;
}
namespace transfer {
class ProgressSink;
}

namespace update {

// What one listed file installs (its own path for a plain file, its listed entries
// for an archive) and which of those paths already hold it after the delta step.
class DeltaBrought {
  public:
    DeltaBrought() = default;
    // The paths `file` installs, none brought yet.
    DeltaBrought(const trust::ListedFile& file, bool archive);

    // Whether `path` (any case) holds what the file installs there.
    bool Has(std::string_view path) const;
    // Every path the file installs is in place: nothing of it is to be fetched. Never
    // true for a file that installs nothing.
    bool All() const { return !keys_.empty() && brought_.size() == keys_.size(); }
    size_t count() const { return brought_.size(); }

    // One installed path with the size and SHA-256 the file leaves there.
    struct Path {
        std::string path;
        uint64_t size = 0;
        trust::Digest sha256{};
    };
    const std::vector<Path>& paths() const { return paths_; }
    void Add(std::string_view path);

  private:
    std::vector<Path> paths_;
    std::unordered_set<std::string> keys_;     // unzip::TargetKey of each path
    std::unordered_set<std::string> brought_;  // those of the paths brought
};

struct DeltaStepContext {
    CGetHttp* http = nullptr;                    // the run's connection
    std::string baseUrl;                         // patches are served beside the manifest
    transfer::ProgressSink* progress = nullptr;  // told of each patch's bytes
    // Takes each rebuilt file and each one found already in place, so that the
    // run's next recorded version waits for them to be durable. A patch only
    // passes through: it is never synced.
    platform::DurableBatch* batch = nullptr;
    // The run's stop: once it says so the step stops with Error::Cancelled().
    transfer::StopToken stop;
};

// The delta step for `file` of `list`: every path it installs for which `list`
// offers a delta to exactly what the file leaves there, and whose installed copy
// (size first, then SHA-256) is that delta's base, is rebuilt from its patch; a
// copy that already holds the target counts as brought. Each patch is downloaded
// checked against its listed size and SHA-256 into a hidden temporary beside the
// target, and removed afterwards. Fails only when the run is cancelled.
platform::Expected<DeltaBrought> BringByDeltas(const trust::SignedList& list,
                                               const trust::ListedFile& file, bool archive,
                                               const DeltaStepContext& context);

// What a file's delta step needs on disk beyond what fetching it whole does: while
// one path is rebuilt, its patch and the rebuilt file lie beside the old copy (the
// patch goes right after). The step for `file` at its worst moment, taking only
// deltas whose base has the size of the path's current copy (`currentSize`, 0 when
// there is none); zero when no delta can be used.
struct DeltaSpace {
    uint64_t patch = 0;    // the patch file
    uint64_t rebuilt = 0;  // the new copy, before it replaces the old one
};
DeltaSpace DeltaSpaceNeed(const trust::SignedList& list, const trust::ListedFile& file,
                          bool archive,
                          const std::function<uint64_t(const std::string& path)>& currentSize);

}  // namespace update
