// One patch file of a run as every step sees it, worked out once from its manifest
// line and the signed list: where it comes from, where it lands, what the list
// says of it, and what the worker refuses before any request. The worker, the
// downloads fetched ahead, the space check and the delta step all read it, so a
// rule lives here once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "trust/signedlist.h"

class CUpgrade;

namespace update {

// Longer URLs and installed names are refused, never cut into other ones.
constexpr size_t kNameLimit = 255;

struct FilePlan {
    int index = 0;
    int version = 0;        // as written on its manifest line
    std::string name;       // the server's name
    std::string url;        // the base URL and the name
    std::string localName;  // where it lands: '_' becomes '/'
    std::string targetKey;  // localName as installation names are compared
    bool archive = false;   // unpacked, then removed
    // Its entry in the signed list; null for a set nobody signed, or for a file
    // the list does not name (then `unlisted`).
    const trust::ListedFile* listed = nullptr;
    bool unlisted = false;

    // Refused before any request, in this order: a name that leaves the
    // installation or is no file's, the launcher's own name (`ownName` says why),
    // a URL or name over kNameLimit.
    bool unsafe = false;
    std::string ownName;
    bool tooLong = false;
    // A listed delta rebuilds one of the paths it installs: the delta step runs
    // before the full file is fetched.
    bool deltaOffered = false;
    // A kept part holds its listed bytes whole (a pre-load fetched it before the
    // release): the download takes it from there without a request, and no delta
    // is tried first.
    bool preloaded = false;

    bool Refused() const { return unsafe || !ownName.empty() || tooLong; }
};

class RunPlan {
  public:
    RunPlan(const CUpgrade& upgrade, const std::string& baseUrl, const trust::SignedList* list);

    int size() const { return static_cast<int>(files_.size()); }
    const FilePlan& operator[](int i) const { return files_[static_cast<size_t>(i)]; }
    const std::vector<FilePlan>& files() const { return files_; }
    const std::string& baseUrl() const { return baseUrl_; }
    const trust::SignedList* list() const { return list_; }

    // Whether file `j` may be fetched while the worker is at file `i` (<= j). Left
    // to the worker, in its turn: what it refuses or treats specially (refused
    // names, directories, guilds.txt's short cut, a file the signed list does not
    // name), a file that an earlier one still to come shares its target with (they
    // would share a temporary's place or kept part), a file that deltas may bring
    // and one already in place as listed (asked of `inPlace`).
    bool MayFetchAhead(int i, int j,
                       const std::function<bool(const trust::ListedFile&)>& inPlace) const;

  private:
    std::string baseUrl_;
    const trust::SignedList* list_;
    std::vector<FilePlan> files_;
};

}  // namespace update
