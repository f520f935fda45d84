#include "update/patchworker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/gameconfig.h"
#include "platform/durablebatch.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "transfer/gethttp.h"
#include "transfer/partstore.h"
#include "transfer/prefetch.h"
#include "transfer/transferpool.h"
#include "transfer/transferstatus.h"
#include "update/deltastep.h"
#include "update/fetchahead.h"
#include "update/fileplan.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/runbook.h"
#include "update/runprogress.h"
#include "update/runset.h"
#include "update/runstop.h"
#include "update/upgrade.h"
#include "update/workersteps.h"

namespace {

using update::Box;
using update::FilePlan;
using update::SetStatus;

// Downloads in flight ahead of the worker, and how many files beyond the one it
// is at may be fetched: each waits checked, in a temporary or kept part, until
// the worker puts it in place. Always kMinAhead files; more, up to kAhead, while
// they come to no more than kAheadBytes (a file without a list counts as a large
// one), so that a run of small files keeps the connections busy. The window is
// refilled once half of it has been used, so that the transfers are handed over
// to the pool in groups, not one wake-up of its thread per file.
constexpr size_t kTransfers = 4;
constexpr int kMinAhead = 4;
constexpr int kAhead = 16;
constexpr uint64_t kAheadBytes = 8 << 20;

// One run of the worker: what its files share, and its steps.
class Worker {
  public:
    Worker(IPatchWindow* dialog, const CUpgrade& upgrade, const update::RunSet& set)
        : dialog_(dialog),
          upgrade_(upgrade),
          plan_(upgrade, GameConfig.szBaseUrl, set.List()),
          progress_(dialog, RunByteTotal(upgrade, set.List())),
          fileBar_(dialog, stop_, &progress_),
          mirrors_{GameConfig.szBaseUrl,
                   set.List() ? set.List()->mirrors : std::vector<std::string>{}},
          unused_{aheadDirs_},
          ahead_(&pool_, &batch_, kTransfers, stop_, mirrors_) {
        // Every download of the run shares the pool's connections; the signed list
        // may name servers that hold the same files (the manifest and list are not
        // fetched from them).
        http_.UsePool(&pool_);
        http_.SetMirrors(mirrors_);
    }

    unsigned Run() {
        if (!Prepare())
            return 1;
        for (const FilePlan& file : plan_.files()) {
            // Once the window is closing nothing more is unpacked or recorded.
            if (stop_.Stopped() || !Work(file) || stop_.Stopped())
                return 1;
            if (!Commit(file))
                return 1;
        }
        if (!stop_.Stopped())
            Finish();
        return 1;
    }

  private:
    // The bars, and the room the run needs before anything is requested.
    bool Prepare() {
        // With the signed list's sizes the overall bar follows the run's bytes.
        if (progress_.DrivesTotalBar()) {
            progress_.Begin();
        } else {
            dialog_->SetProgressRange(kIdProgTotal, 0,
                                      upgrade_.nFileCount ? upgrade_.nFileCount : 100);
            dialog_->SetProgressPos(kIdProgTotal, 0);
        }
        if (platform::Status room = book_.CheckSpace(stop_); !room) {
            platform::Log("update refused: %s", room.error().Message().c_str());
            Box(dialog_, room.error().cause());
            return false;
        }
        return true;
    }

    // What a file fetched ahead counts against kAheadBytes.
    static uint64_t AheadWeight(const FilePlan& f) {
        return f.listed ? f.listed->size : transfer::kMinResumableSize;
    }

    // Starts the downloads of the files after `i` that may be fetched now.
    void FetchAhead(int i) {
        if (planned_ - i > kAhead / 2)
            return;
        uint64_t bytes = 0;
        for (int k = i + 1; k < planned_; ++k)
            bytes += AheadWeight(plan_[k]);
        const transfer::TransferPool::Gather gather(pool_);
        for (; planned_ < plan_.size(); ++planned_) {
            const uint64_t weight = AheadWeight(plan_[planned_]);
            if (planned_ - i > kMinAhead && (planned_ - i > kAhead || bytes + weight > kAheadBytes))
                break;
            bytes += weight;
            // The lookup that finds it not in place also says where it goes.
            std::optional<platform::Located> where;
            if (!plan_.MayFetchAhead(i, planned_, [this, &where](const trust::ListedFile& f) {
                    return book_.AlreadyInPlace(f, &where.emplace());
                }))
                continue;
            const FilePlan& f = plan_[planned_];
            aheadDirs_[planned_] = update::MissingParents(f.localName);
            if (where && where->path.empty())
                where.reset();  // an archive's: its entries were looked up
            ahead_.Start(static_cast<size_t>(planned_),
                         {f.url, f.localName, f.listed, f.archive, std::move(where)});
        }
    }

    // False when the worker must end (the player has been told).
    bool Refused(const FilePlan& f) {
        if (f.unsafe) {
            platform::Log("invalid file name %s", f.name.c_str());
            Box(dialog_, update::Format("Invalid file name: %s", ShownName(f.name)));
            return true;
        }
        // No patch replaces the launcher's own files.
        if (!f.ownName.empty()) {
            const platform::Error why =
                platform::Error(platform::Error::Kind::kBadData, f.ownName).In(f.localName);
            platform::Log("invalid file name %s: %s", f.name.c_str(), why.Message().c_str());
            Box(dialog_, update::Format("Invalid file name: %s", ShownName(f.name)) + "\n" +
                             ReasonLine(why));
            return true;
        }
        return false;
    }

    // Fetches the file until it is in place, or the player gives up (the
    // player's Retry, the outermost of the retry layers of CGetHttp::Fetch).
    std::optional<transfer::Landed> Fetch(const FilePlan& f,
                                          const std::vector<std::string>& madeDirs) {
        // An archive only passes through: what it unpacks is made durable instead.
        platform::DurableBatch* const durable = f.archive ? nullptr : &batch_;
        for (;;) {
            auto got = [&]() -> platform::Expected<transfer::Landed> {
                if (f.unlisted)
                    return platform::Error(platform::Error::Kind::kNotPublished,
                                           "the signed list does not name it");
                if (ahead_.Has(static_cast<size_t>(f.index)))
                    return PlaceFetchedAhead(ahead_, static_cast<size_t>(f.index), progress_,
                                             fileBar_);
                return http_.Download({f.url, f.localName, f.listed, durable, &fileBar_, stop_});
            }();
            if (got)
                return std::move(*got);
            if (got.error().IsCancelled())
                return std::nullopt;
            update::RemoveEmptyDownloadDirs(madeDirs, {});
            const platform::Error why = platform::Error(got.error()).In(f.name);
            platform::Log("file %s failed: %s", f.url.c_str(), why.Message().c_str());
            if (why.kind() == platform::Error::Kind::kNotPublished) {
                Box(dialog_, "A patch file is not the published one.\n" + ReasonLine(why));
                return std::nullopt;
            }
            if (!dialog_->OfferRetry(update::FetchFailedText(why), why) || stop_.Stopped())
                return std::nullopt;
        }
    }

    // Brings one file into place: refused names, the delta step, the download and
    // the unpacking. False when the worker must end.
    bool Work(const FilePlan& f) {
        FetchAhead(f.index);
        char status[256];
        std::snprintf(status, sizeof status, "Downloading file (%s)", ShownName(f.name).c_str());
        SetStatus(dialog_, status);
        if (!progress_.DrivesTotalBar())
            dialog_->SetProgressPos(kIdProgTotal, f.index + 1);
        if (Refused(f))
            return false;
        const std::vector<std::string> madeDirs = DirsMadeFor(f);
        progress_.BeginFile(f.localName,
                            f.listed ? std::optional<uint64_t>(f.listed->size) : std::nullopt);
        // Refused rather than cut into another name or address.
        if (f.tooLong) {
            const platform::Error why = platform::Error(
                platform::Error::Kind::kBadData, "its name or address is longer than 255 bytes");
            platform::Log("file %s: %s", f.name.c_str(), why.Message().c_str());
            Box(dialog_, "Can't connect to download server.\n" +
                             ReasonLine(platform::Error(why).In(f.name)));
            return false;
        }
        // Installed already as listed (a run closed after it landed): not fetched. A
        // file fetched ahead was not in place when it was started, and what it
        // brings is the listed file either way.
        if (f.listed && !ahead_.Has(static_cast<size_t>(f.index)) &&
            book_.AlreadyInPlace(*f.listed)) {
            platform::Log("file %s: already in place", f.url.c_str());
            ahead_.Drop(static_cast<size_t>(f.index));
            progress_.EndFile();
            return true;
        }
        update::DeltaBrought brought;
        std::optional<trust::Digest> streamed;
        if (!Bring(f, madeDirs, brought, streamed))
            return false;
        progress_.EndFile();
        if (stop_.Stopped())
            return false;
        if (f.archive && !brought.All() && !UnpackArchive(f, madeDirs, brought))
            return false;
        book_.Landed(f.localName, f.listed, f.archive, streamed);
        return true;
    }

    // Directories that only this file's download makes: they go with a failed file,
    // and with an archive once it is unpacked. One fetched ahead may have made them.
    std::vector<std::string> DirsMadeFor(const FilePlan& f) {
        if (auto it = aheadDirs_.find(f.index); it != aheadDirs_.end()) {
            std::vector<std::string> made = std::move(it->second);
            aheadDirs_.erase(it);
            return made;
        }
        return update::MissingParents(f.localName);
    }

    // The file's bytes: what deltas rebuild from the installed copies (`brought`; a
    // plain file so brought, or an archive all of whose files are, is not
    // requested), else the download. A file without a list is recorded with the
    // SHA-256 of its bytes as they came (`streamed`). False when the worker must end.
    bool Bring(const FilePlan& f, const std::vector<std::string>& madeDirs,
               update::DeltaBrought& brought, std::optional<trust::Digest>& streamed) {
        if (f.listed) {
            auto step = update::BringByDeltas(*plan_.list(), *f.listed, f.archive,
                                              {&http_, plan_.baseUrl(), &fileBar_, &batch_, stop_});
            if (!step)
                return false;  // cancelled
            brought = std::move(*step);
        }
        if (brought.All()) {
            platform::Log("file %s: not fetched, deltas brought what it installs", f.url.c_str());
            return true;
        }
        auto landed = Fetch(f, madeDirs);
        if (!landed)
            return false;
        streamed = landed->sha256;
        platform::Log("file %s: %lld bytes", f.url.c_str(),
                      landed->fetched ? static_cast<long long>(landed->size)
                                      : update::InstalledSize(f.localName));
        return true;
    }

    // Unpacks the archive that landed, but what deltas brought. False when the
    // worker must end.
    bool UnpackArchive(const FilePlan& f, const std::vector<std::string>& madeDirs,
                       const update::DeltaBrought& brought) {
        std::vector<std::string> archiveDirs;
        // Without a listed entry, what it writes is noted for the record.
        std::function<void(std::vector<std::string>)> writes;
        if (!f.listed)
            writes = [&](std::vector<std::string> targets) {
                book_.Unpacking(f.localName, std::move(targets));
            };
        const bool unpacked = update::Unpack(dialog_, batch_, f.localName, archiveDirs, progress_,
                                             &brought, stop_, writes);
        update::RemoveEmptyDownloadDirs(madeDirs, archiveDirs);
        return unpacked;
    }

    // Records the file's version when the next file brings another. False when the
    // worker must end.
    bool Commit(const FilePlan& f) {
        const int next = f.index + 1 < plan_.size() ? plan_[f.index + 1].version : 0;
        if (f.index == 0 || f.version == next)
            return true;
        // A version between others that cannot be saved costs nothing later ones
        // need: the worker goes on, and a later commit records a later one. Only
        // files that are not durable stop it.
        if (update::RecordVersion(dialog_, batch_, f.version, recorded_) ==
            update::Recorded::kNotDurable)
            return false;
        book_.Commit();
        return true;
    }

    // The target recorded, the version in the status line, Start and Config shown.
    void Finish() {
        const int v = upgrade_.nTargetVersion;
        char caption[256];
        FormatVersionCaption(GameConfig.szSettingsLines[kSlotVersionCaption], v / 1000, v % 1000,
                             caption, sizeof caption);
        // No Settings.txt, or none with a caption line: a blank status line would
        // leave the player guessing whether the update ended.
        if (!caption[0])
            std::snprintf(caption, sizeof caption, "Update complete (version %d.%03d).", v / 1000,
                          v % 1000);
        SetStatus(dialog_, caption);
        // The run has ended only once its target is recorded: without it, Start would
        // stand beside a Config.bin that sends the next start to fetch it all again.
        if (update::RecordVersion(dialog_, batch_, v, recorded_) != update::Recorded::kYes)
            return;
        book_.Commit();
        dialog_->SetProgressPos(kIdProgTotal, 100);
        dialog_->SetProgressPos(kIdProgFile, 100);
        dialog_->UpdateControl(kIdProgTotal);
        dialog_->UpdateControl(kIdProgFile);
        update::ShowPlayControls(dialog_);
    }

    // The directories missing when a file fetched ahead was started (its download
    // may have made them by the time the worker is at it); those of files the
    // worker never came to go when the run ends, once the downloads have stopped
    // and their temporaries are gone.
    struct DirsOfUnusedFiles {
        std::unordered_map<int, std::vector<std::string>>& dirs;
        ~DirsOfUnusedFiles() {
            for (const auto& [index, made] : dirs)
                update::RemoveEmptyDownloadDirs(made, {});
        }
    };

    IPatchWindow* const dialog_;
    const CUpgrade& upgrade_;
    // The run's stop: every download and step below ends once the window closes.
    const transfer::StopToken stop_ = RunStop();
    const update::RunPlan plan_;
    transfer::TransferPool pool_;
    CGetHttp http_;
    // Downloads and unpacked entries are made durable in the background; a version
    // is recorded once its files are.
    platform::DurableBatch batch_;
    std::optional<int> recorded_;
    // A download moves the file bar and tells the run's progress.
    RunProgress progress_;
    FileBar fileBar_;
    // Kept parts of files no longer listed go; the record of installed files is
    // kept as they land.
    update::RunBook book_{plan_};
    const transfer::MirrorSet mirrors_;
    std::unordered_map<int, std::vector<std::string>> aheadDirs_;
    DirsOfUnusedFiles unused_;  // after the downloads (below) have stopped
    transfer::Prefetcher ahead_;
    int planned_ = 0;
};

}  // namespace

void FormatVersionCaption(const char* format, int major, int minor, char* out, size_t size) {
    if (size == 0)
        return;
    int conversions = 0;
    bool safe = true;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        // Widths beyond the buffer mean nothing here and cost the formatter memory.
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            ++digits;
        if (*p == '.') {
            for (++p; *p >= '0' && *p <= '9'; ++p)
                ++digits;
        }
        if (*p == 'h' && *++p == 'h')
            ++p;
        if (digits > 6 || !*p || !std::strchr("diouxX", *p)) {
            safe = false;
            break;
        }
        ++conversions;
    }
    if (!safe || conversions > 2) {
        std::snprintf(out, size, "%s", format);
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Checked above: at most two integer conversions, each given an int.
    int n = std::snprintf(out, size, format, major, minor);
#pragma GCC diagnostic pop
    if (n < 0)
        out[0] = '\0';
}

unsigned PatchWorker(IPatchWindow* dialog, const update::RunSet& set) {
    EnterInstallDir();
    Worker worker(dialog, dialog->Upgrade(), set);
    return worker.Run();
}
