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

platform::Expected<transfer::Landed> PlaceFetchedAhead(transfer::Prefetcher& ahead, size_t index,
                                                       RunProgress& progress, const FileBar& bar) {
    AheadProgress tick(progress, bar);
    auto staged = ahead.Take(index, std::ref(tick));
    if (!staged)
        return std::move(staged).error();
    return (*staged)->Place();
}
