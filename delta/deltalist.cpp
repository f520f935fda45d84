/*
 * Works out which file a signed list leaves at each path and compares a delta's target with it.
 * The constructor and Find both make their keys with unzip::TargetKey, so a lookup follows the
 * same rules as the stored paths. CheckDeltaTarget relies on Find and returns an empty status when
 * size and digest both match.
 */
#include "delta/deltalist.h"

#include "unzip/localname.h"

namespace delta {

InstalledContents::InstalledContents(const trust::SignedList& list) {
    auto put = [&](InstalledFile file) {
        // The key is made first because file, with its path, is moved from on the next line.
        // insert_or_assign lets a later writer replace an earlier one, where emplace would keep
        // the first.
        std::string key = unzip::TargetKey(file.path);
        byKey_.insert_or_assign(std::move(key), std::move(file));
    };
    for (const trust::ListedFile& f : list.files) {
        if (!unzip::IsArchiveName(f.name)) {
            std::string path = f.name;
            UnderscoreToSlash(path.data());
            put({std::move(path), f.name, f.size, f.sha256});
            continue;
        }
        for (const trust::ListedEntry& e : f.entries)
            put({e.path, f.name, e.size, e.sha256});
    }
}

const InstalledFile* InstalledContents::Find(std::string_view path) const {
    auto at = byKey_.find(unzip::TargetKey(path));
    return at == byKey_.end() ? nullptr : &at->second;
}

platform::Status CheckDeltaTarget(const InstalledContents& contents,
                                  const trust::ListedDelta& delta) {
    const InstalledFile* file = contents.Find(delta.path);
    auto refuse = [&](const std::string& why) -> platform::Status {
        return platform::Error(platform::Error::Kind::kBadData, why)
            .In("the delta " + delta.patchName + " for " + delta.path);
    };
    if (!file)
        return refuse("no listed file installs this path");
    if (file->size != delta.targetSize || file->sha256 != delta.targetSha256)
        return refuse("its target is not what " + file->source + " installs there (" +
                      std::to_string(file->size) + " bytes, SHA-256 " + trust::ToHex(file->sha256) +
                      ")");
    return {};
}

}  // namespace delta
