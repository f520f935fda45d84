#include "update/preloadrun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "manifest/manifestline.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "platform/names.h"
#include "repair/spacecheck.h"
#include "transfer/gethttp.h"
#include "transfer/partstore.h"
#include "transfer/progresssink.h"
#include "transfer/ratelimit.h"
#include "transfer/throughput.h"
#include "trust/preloadlist.h"
#include "unzip/localname.h"
#include "update/fileplan.h"
#include "update/preloadlist.h"
#include "update/preloadwords.h"
#include "update/signedfetch.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// How often the installation lock is looked at: a run that takes it sees the
// pre-load stop within 2 s, this and a transfer's stop together.
constexpr std::chrono::milliseconds kTakeoverPoll{200};
// How long a run waits for a pre-load of another process to let go.
constexpr std::chrono::milliseconds kTakeoverWait{3000};
constexpr std::chrono::milliseconds kReportEvery{250};

// Whether another process has taken the installation lock; once it has, the
// pre-load is over.
class TakeoverWatch {
  public:
    bool operator()() {
        if (seen_.load())
            return true;
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        if (now - last_ < kTakeoverPoll)
            return false;
        last_ = now;
        if (platform::InstallLock::HeldElsewhere())
            seen_ = true;
        return seen_.load();
    }
    bool seen() const { return seen_.load(); }

  private:
    std::atomic<bool> seen_{false};
    std::mutex mu_;
    Clock::time_point last_{};
};

// One file's bytes as they arrive: the pre-load's figures, and its own cap while
// no download speed limit is set.
class PreloadSink : public transfer::ProgressSink {
  public:
    PreloadSink(const PreloadRequest& request, const transfer::StopToken& stop, uint64_t before,
                uint64_t total)
        : request_(request), stop_(stop), before_(before), total_(total) {}

    void OnDownloadStart(int64_t, int64_t from) override {
        last_ = from > 0 ? static_cast<uint64_t>(from) : 0;
        Report(true);
    }
    void OnDownloadBytes(int64_t done) override {
        const uint64_t now = done > 0 ? static_cast<uint64_t>(done) : 0;
        const uint64_t arrived = now > last_ ? now - last_ : 0;
        last_ = now;
        const uint64_t want = transfer::SharedLimiter().Rate() != 0 ? 0 : request_.ownCap;
        if (own_.Rate() != want)
            own_.SetRate(want);
        if (arrived > 0)
            own_.Take(static_cast<size_t>(arrived), [this] { return stop_.Stopped(); });
        Report(false);
    }
    void OnDownloadWhole() override {}

    uint64_t done() const { return before_ + last_; }

  private:
    void Report(bool now) {
        if (!request_.progress)
            return;
        const auto t = Clock::now();
        if (!now && t - reported_ < kReportEvery)
            return;
        reported_ = t;
        request_.progress(done(), total_);
    }

    const PreloadRequest& request_;
    const transfer::StopToken& stop_;
    const uint64_t before_;
    const uint64_t total_;
    uint64_t last_ = 0;
    transfer::RateLimiter own_;
    Clock::time_point reported_{};
};

transfer::PartExpect ExpectOf(const trust::ListedFile& f) {
    return {f.size, f.sha256};
}

// A listed name the launcher would refuse to write, or that names a directory, is
// not fetched ahead: the release-day run refuses it, with its own words.
bool Fetchable(const std::string& baseUrl, const trust::ListedFile& f) {
    std::string local = f.name;
    UnderscoreToSlash(local.data());
    return !local.empty() && local.back() != '/' && IsSafeLocalName(local.c_str()) &&
           platform::LauncherNameReason(local).empty() && local.size() <= kNameLimit &&
           baseUrl.size() + f.name.size() <= kNameLimit;
}

// The room the coming version still needs on release day, with the margin, against
// the free space: a pre-load never takes the disk below it.
platform::Status CheckRoom(const trust::PreloadList& preload, const std::string& baseUrl) {
    std::vector<std::string> names;
    for (const trust::ListedFile& f : preload.list.files)
        names.push_back(f.name);
    const auto kept = transfer::PartStore().KeptLengths();
    std::vector<repair::SpaceItem> items = repair::SpaceItemsOf(preload.list, names);
    // One item a name, in order: every name is the list's.
    for (size_t i = 0; i < items.size() && i < names.size(); ++i) {
        auto it = kept.find(baseUrl + names[i]);
        items[i].kept = it == kept.end() ? 0 : it->second;
    }
    auto need = repair::MeasureSpace(items);
    if (!need) {
        // Not knowing is no reason to refuse: a full disk still stops the part.
        platform::Log("pre-load: free space not measured: %s", need.error().Message().c_str());
        return {};
    }
    repair::SpaceNeed withMargin = *need;
    withMargin.needed += std::max(need->needed / 10, kPreloadMarginFloor);
    platform::Log(
        "pre-load: space: %llu bytes needed on release day, %llu with the margin, %llu "
        "free",
        static_cast<unsigned long long>(need->needed),
        static_cast<unsigned long long>(withMargin.needed),
        static_cast<unsigned long long>(need->free));
    if (!withMargin.enough())
        return platform::Error(platform::Error::Kind::kNoSpace,
                               withMargin.Message().substr(withMargin.Message().find('\n') + 1));
    return {};
}

// The names of the pre-load list kept before this run, as they are (only to find
// the parts it made).
std::vector<std::string> KeptPreloadNames() {
    std::vector<std::string> names;
    if (auto bytes = platform::ReadSmallFile(kAcceptedPreloadFile, trust::kMaxSignedListSize)) {
        if (auto kept = trust::ParsePreloadList(*bytes)) {
            for (const trust::ListedFile& f : kept->list.files)
                names.push_back(f.name);
        }
    }
    return names;
}

// The kept parts of files the list kept before named, that neither the list of
// now (if any) nor the installation's accepted set names: a withdrawn or replaced
// pre-load. Every other part stays.
void DropWithdrawnParts(const std::string& baseUrl, const std::vector<std::string>& before,
                        const trust::PreloadList* now) {
    std::unordered_set<std::string> named;
    if (now) {
        for (const trust::ListedFile& f : now->list.files)
            named.insert(baseUrl + f.name);
    }
    if (auto accepted = AcceptedListBytes()) {
        if (auto set = trust::ParseSignedList(*accepted)) {
            for (const trust::ListedFile& f : set->files)
                named.insert(baseUrl + f.name);
        }
    }
    std::unordered_set<std::string> withdrawn;
    for (const std::string& name : before) {
        if (!named.count(baseUrl + name))
            withdrawn.insert(baseUrl + name);
    }
    if (withdrawn.empty())
        return;
    transfer::PartStore parts;
    std::vector<std::string> keep;
    bool any = false;
    for (const std::string& url : parts.KeptUrls()) {
        if (withdrawn.count(url))
            any = true;
        else
            keep.push_back(url);
    }
    if (!any)
        return;
    platform::Log("pre-load: the parts of files no longer coming go");
    if (platform::Status pruned = parts.Prune(keep); !pruned)
        platform::Log("kept parts: %s", pruned.error().Message().c_str());
}

PreloadResult Ended(PreloadEnd end, std::string text, const std::string& reason = {}) {
    PreloadResult r;
    r.end = end;
    r.text = reason.empty() ? std::move(text) : text + "\n" + reason;
    return r;
}

}  // namespace

uint64_t DefaultPreloadCap() {
    const transfer::Throughput& measured = transfer::ProcessThroughput();
    const auto rate = measured.Rate();
    if (measured.Bytes() < kPreloadMeasureBytes || !rate)
        return 0;
    return std::max(*rate / 2, kPreloadLeastCap);
}

PreloadResult RunPreload(const PreloadRequest& request) {
    auto keys = InstallationTrustedKeys();
    if (!keys || keys->empty()) {
        platform::Log("pre-load: %s",
                      keys ? "no publisher key is trusted" : keys.error().Message().c_str());
        return Ended(PreloadEnd::kNoKey, kPreloadNoKeyText,
                     keys ? std::string() : keys.error().Message());
    }
    auto held = platform::SideLock::Acquire(kPreloadLockFile, platform::ProgramBaseName(),
                                            std::chrono::milliseconds(0));
    if (!held) {
        platform::Log("pre-load: %s", held.error().Message().c_str());
        return Ended(PreloadEnd::kBusy, kPreloadBusyText, held.error().Message());
    }
    auto watch = std::make_shared<TakeoverWatch>();
    if ((*watch)())
        return Ended(PreloadEnd::kTakenOver, kPreloadTakenOverText);
    const transfer::StopToken stop = request.stop.Or([watch] { return (*watch)(); });
    auto stopped = [&] {
        return watch->seen() ? Ended(PreloadEnd::kTakenOver, kPreloadTakenOverText)
                             : Ended(PreloadEnd::kStopped, kPreloadStoppedText);
    };

    const std::vector<std::string> before = KeptPreloadNames();
    FetchedPreloadList fetched =
        FetchPreloadList(request.baseUrl, *keys, static_cast<int64_t>(std::time(nullptr)), stop);
    if (stop.Stopped())
        return stopped();
    switch (fetched.answer) {
        case PreloadListAnswer::kWithdrawn:
            DropWithdrawnParts(request.baseUrl, before, nullptr);
            return Ended(PreloadEnd::kNothingAnnounced, kPreloadNothingText);
        case PreloadListAnswer::kRefused:
            return Ended(PreloadEnd::kRefused, kPreloadRefusedText, fetched.reason);
        case PreloadListAnswer::kUnreached:
            return Ended(PreloadEnd::kFailed, kPreloadFailedText, fetched.reason);
        case PreloadListAnswer::kAccepted:
            break;
    }
    const trust::PreloadList& preload = *fetched.list;
    DropWithdrawnParts(request.baseUrl, before, &preload);
    if (manifest::ScaledVersion(preload.version) <= request.installedVersion) {
        platform::Log("pre-load: version %d is installed already", preload.version);
        return Ended(PreloadEnd::kHaveVersion, kPreloadHaveVersionText);
    }

    transfer::PartStore parts;
    PreloadResult result;
    for (const trust::ListedFile& f : preload.list.files) {
        result.total += f.size;
        if (parts.HoldsWhole(request.baseUrl + f.name, ExpectOf(f)))
            result.done += f.size;
    }
    if (request.progress)
        request.progress(result.done, result.total);
    CGetHttp http;
    std::optional<platform::Error> failed;
    for (const trust::ListedFile& f : preload.list.files) {
        const std::string url = request.baseUrl + f.name;
        if (f.size == 0 || parts.HoldsWhole(url, ExpectOf(f)))
            continue;
        if (!Fetchable(request.baseUrl, f)) {
            platform::Log("pre-load: %s is not fetched ahead (a name the launcher refuses)",
                          f.name.c_str());
            continue;
        }
        // Checked before each file: the disk may have filled meanwhile.
        if (platform::Status room = CheckRoom(preload, request.baseUrl); !room) {
            PreloadResult r = Ended(PreloadEnd::kNoRoom, kPreloadNoRoomText, room.error().cause());
            r.done = result.done;
            r.total = result.total;
            return r;
        }
        std::string local = f.name;
        UnderscoreToSlash(local.data());
        PreloadSink sink(request, stop, result.done, result.total);
        transfer::FetchRequest fetch{url, local, &f, nullptr, &sink, stop};
        fetch.partOnly = true;
        auto staged = http.Stage(fetch);
        if (!staged) {
            if (staged.error().IsCancelled() || stop.Stopped()) {
                PreloadResult r = stopped();
                r.done = sink.done();
                r.total = result.total;
                return r;
            }
            platform::Log("pre-load: %s failed: %s", url.c_str(), staged.error().Message().c_str());
            // Bytes that are not the listed ones cost that file only; a server that
            // fails (after the retries) stops the pre-load until next time.
            if (staged.error().kind() != platform::Error::Kind::kNotPublished) {
                PreloadResult r =
                    Ended(PreloadEnd::kFailed, kPreloadFailedText, staged.error().Message());
                r.done = result.done;
                r.total = result.total;
                return r;
            }
            if (!failed)
                failed = platform::Error(staged.error()).In(f.name);
            continue;
        }
        // Left in its part, whole and checked: the release-day run takes it there.
        staged->reset();
        result.done += f.size;
        platform::Log("pre-load: %s kept (%llu bytes)", url.c_str(),
                      static_cast<unsigned long long>(f.size));
        if (request.progress)
            request.progress(result.done, result.total);
    }
    if (failed) {
        PreloadResult r = Ended(PreloadEnd::kFailed, kPreloadFailedText, failed->Message());
        r.done = result.done;
        r.total = result.total;
        return r;
    }
    result.end = PreloadEnd::kDone;
    result.text = PreloadDoneText(result.total);
    platform::Log("pre-load: version %d is pre-loaded, %llu bytes", preload.version,
                  static_cast<unsigned long long>(result.total));
    return result;
}

platform::SideLock HoldOffPreloads() {
    auto held =
        platform::SideLock::Acquire(kPreloadLockFile, platform::ProgramBaseName(), kTakeoverWait);
    if (!held) {
        platform::Log(held.error().kind() == platform::Error::Kind::kBusy
                          ? "a pre-load did not stop in time (%s); going on"
                          : "pre-loads not held off: %s",
                      held.error().Message().c_str());
        return {};
    }
    return std::move(*held);
}

}  // namespace update
