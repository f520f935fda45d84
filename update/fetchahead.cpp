#include "update/fetchahead.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "config/gameconfig.h"
#include "platform/names.h"
#include "repair/filecheck.h"
#include "trust/signedlist.h"
#include "unzip/localname.h"
#include "update/runbook.h"
#include "update/upgrade.h"

namespace {

constexpr size_t kAheadNameLimit = 255;  // as the worker refuses longer URLs and names

// Moves the run's progress and the file bar while the worker waits for a file
// fetched ahead, from the thread that fetches it.
class AheadProgress {
  public:
    AheadProgress(RunProgress& progress, const FileBar& bar) : progress_(progress), bar_(bar) {}
    void operator()(const transfer::SharedProgress::Snapshot& s) {
        if (s.starts == 0)
            return;
        if (s.starts != starts_) {
            starts_ = s.starts;
            progress_.OnDownloadStart(s.size, s.from);
        }
        progress_.OnDownloadBytes(s.done);
        // In the steps a download of its own moves it.
        const int64_t pos = FileBar::Position(s.done, s.size);
        if (pos != pos_) {
            pos_ = pos;
            bar_.SetPos(pos);
        }
    }

  private:
    RunProgress& progress_;
    const FileBar& bar_;
    int starts_ = 0;
    int64_t pos_ = 0;
};

}  // namespace

bool MayFetchAhead(const CUpgrade& upgrade, const trust::SignedList* list, update::RunBook& book,
                   int i, int j) {
    const std::string name = upgrade.szFileNames[j];
    std::string localName = name;
    UnderscoreToSlash(localName.data());
    if (localName.empty() || !IsSafeLocalName(localName.c_str()) ||
        !platform::LauncherNamePart(localName).empty() || localName.size() > kAheadNameLimit ||
        std::string(GameConfig.szBaseUrl).size() + name.size() > kAheadNameLimit ||
        localName.back() == '/')
        return false;
    const trust::ListedFile* listed = list ? list->FindFile(name) : nullptr;
    if (list ? !listed : localName == "guilds.txt")
        return false;
    const std::string key = unzip::TargetKey(localName);
    for (int k = i; k < j; ++k) {
        std::string other = upgrade.szFileNames[k];
        UnderscoreToSlash(other.data());
        if (unzip::TargetKey(other) == key)
            return false;
    }
    if (!listed)
        return true;
    std::unordered_set<std::string> targets;
    if (unzip::IsArchiveName(localName)) {
        for (const trust::ListedEntry& e : listed->entries)
            targets.insert(unzip::TargetKey(e.path));
    } else {
        targets.insert(key);
    }
    for (const trust::ListedDelta& d : list->deltas) {
        if (targets.count(unzip::TargetKey(d.path)))
            return false;
    }
    return !book.AlreadyInPlace(*listed);
}

platform::Expected<transfer::Landed> PlaceFetchedAhead(transfer::Prefetcher& ahead, size_t index,
                                                       RunProgress& progress, const FileBar& bar) {
    AheadProgress tick(progress, bar);
    auto staged = ahead.Take(index, std::ref(tick));
    if (!staged)
        return std::move(staged).error();
    return (*staged)->Place();
}
