/*
 * Carries out a repair plan one patch file at a time. Each fetch first tries to get only the
 * damaged blocks or entries, then falls back to downloading the whole file into staging, hashing
 * it there, and renaming or unpacking it. Files put in place are collected in landed_ and batch_;
 * Settle flushes the batch, checks each file again and only then reports it repaired and notes it
 * in the record. A failed fetch marks its paths and the loop goes on, while a cancel ends the loop
 * but still settles what landed.
 */
#include "repair/repairrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "platform/beneath.h"
#include "platform/durablebatch.h"
#include "platform/fileops.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "repair/blockrepair.h"
#include "repair/entryrepair.h"
#include "repair/repairwords.h"
#include "trust/signedlist.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"

namespace repair {
namespace {

using Kind = platform::Error::Kind;

constexpr uint32_t kUnpackBlock = 64 * 1024;

// A directory where a file goes would refuse the rename: an empty one is removed,
// one holding anything is the player's to move (it may hold their files).
platform::Status ClearWay(const std::string& path) {
    const std::string resolved = platform::ResolveName(path);
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is not taken for a
    // directory. A failing lstat, as when nothing is there, also counts as a clear way.
    if (lstat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    if (platform::RemoveDirBeneath(resolved.c_str()) == 0)
        return {};
    // Systems may report a directory that is not empty with either code.
    if (errno == ENOTEMPTY || errno == EEXIST)
        return platform::Error(Kind::kIo,
                               "a directory with files in it stands where the file should be; "
                               "move it away and repair again")
            .In(path);
    return platform::Error::FromErrno(errno, "removing the directory " + path);
}

platform::Status MakeParents(const std::string& path) {
    // "a/b/c.dat" makes "a/b"; "c.dat" and "/c.dat" have no parent to make.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    return platform::MakeDirectories(path.substr(0, slash));
}

// The staged download is the listed file, or it goes.
platform::Status CheckStaged(const std::string& staged, const RepairFetch& fetch) {
    auto hash = trust::HashFile(platform::ResolveName(staged));
    if (!hash)
        return std::move(hash).error();
    // Size and hash must both match. A short download gets the clearer message: 900 bytes of a
    // listed 1000 reads "900 bytes arrived instead of 1000", while a right size with a wrong hash
    // is reported as wrong contents.
    if (hash->size == fetch.size && hash->sha256 == fetch.sha256)
        return {};
    platform::UnlinkBeneath(platform::ResolveName(staged).c_str());
    return platform::Error(
        Kind::kBadData,
        hash->size != fetch.size
            ? std::to_string(hash->size) + " bytes arrived instead of " + std::to_string(fetch.size)
            : "its contents were not the published ones");
}

// Serves a single Run, which moves out_ away at its end. It holds references to the plan and
// options, and landed_ points into the plan's file lists, so both must outlive it and the plan
// must not change meanwhile.
class Runner {
  public:
    Runner(const RepairPlan& plan, const RepairOptions& options) : plan_(plan), options_(options) {}

    platform::Expected<RepairOutcome> Run() {
        // Leaves before anything is created. The plan's unrepairable files are not part of the
        // outcome; a caller finds them in the plan.
        if (plan_.fetches.empty())
            return std::move(out_);
        // Comes before the staging folder is made, so that a refused plan leaves nothing behind.
        if (options_.checkSpace) {
            if (auto space = CheckSpace(SpaceItemsOf(plan_, kRepairStagingDir)); !space)
                return std::move(space).error();
        }
        if (auto made = platform::MakeDirectories(kRepairStagingDir); !made)
            return std::move(made).error();
        bool cancelled = false;
        for (size_t i = 0; i < plan_.fetches.size() && !cancelled; ++i) {
            const RepairFetch& fetch = plan_.fetches[i];
            if (Cancelled()) {
                cancelled = true;
                break;
            }
            if (options_.progress)
                options_.progress(fetch, i, plan_.fetches.size());
            platform::Status done = Fetch(fetch);
            if (done)
                continue;
            // A cancel during a fetch arrives as an error, but it is no fault of the files: none
            // of them is marked failed for it.
            if (done.error().IsCancelled()) {
                cancelled = true;
                break;
            }
            platform::Log("repair: %s failed: %s", fetch.name.c_str(),
                          done.error().Message().c_str());
            // Adds only paths without a result yet. If an archive was to restore three files, one
            // blocked by a directory and one already fetched by itself, a failing whole download
            // marks just the third.
            for (const ExpectedFile& f : fetch.files) {
                if (!Failed(f.path) && !Landed(f))
                    out_.failed.emplace_back(f.path, platform::Error(done.error()).In(fetch.name));
            }
        }
        // Runs after a cancel too, so that files already renamed into place are flushed, checked
        // and noted in the record.
        Settle();
        // Best effort: the result is ignored, and a folder that still holds something stays.
        platform::RemoveDirBeneath(platform::ResolveName(kRepairStagingDir).c_str());
        if (cancelled)
            return platform::Error::Cancelled();
        return std::move(out_);
    }

  private:
    bool Cancelled() const { return options_.cancelled && options_.cancelled(); }

    // Compares addresses, not paths, so `file` must be the plan's own object and not a copy.
    bool Landed(const ExpectedFile& file) const {
        return std::find(landed_.begin(), landed_.end(), &file) != landed_.end();
    }

    bool Failed(const std::string& path) const {
        for (const auto& [failed, why] : out_.failed) {
            if (failed == path)
                return true;
        }
        return false;
    }

    // What a repair of parts of files is handed.
    RangedRepair Ranged() {
        RangedRepair with;
        with.ranges = options_.ranges;
        // Adapts the runner's downloader to the argument list the partial repairs call. It
        // captures this, so the returned struct must not be used after the Runner is gone.
        with.fetchListed = [this](const std::string& url, const std::string& localPath,
                                  uint64_t size, const trust::Digest& sha256) {
            return options_.download({url, localPath, size, sha256});
        };
        with.baseUrl = options_.baseUrl;
        with.stagingDir = kRepairStagingDir;
        with.progress = options_.partBytes;
        // Sharing the batch lets one flush in Settle cover partial repairs and whole files alike.
        with.batch = &batch_;
        return with;
    }

    // The plain file mended from its damaged blocks: true when it is in place, false
    // when it is to be fetched whole.
    platform::Expected<bool> MendBlocks(const RepairFetch& fetch) {
        // PlanRepair adds a file to every fetch it creates, so front() exists here.
        const ExpectedFile& file = fetch.files.front();
        const trust::ListedBlocks* blocks =
            plan_.list ? plan_.list->FindBlocks(file.size, file.sha256) : nullptr;
        if (!options_.ranges || !blocks || noRanges_ || fetch.files.size() != 1)
            return false;
        struct stat st;
        if (lstat(platform::ResolveName(file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;  // nothing of it to keep
        BlockReport report;
        platform::Status mended = MendByBlocks(
            file.path, {options_.baseUrl + fetch.name, fetch.size, 0}, *blocks, Ranged(), report);
        // Once set it stays set: later fetches skip range requests that this server has already
        // shown it does not answer.
        noRanges_ = noRanges_ || report.noRanges;
        if (!mended) {
            if (mended.error().IsCancelled())
                return std::move(mended).error();
            // Any failure but a cancel only means falling back, so it is logged and answered with
            // false instead of being returned as an error.
            platform::Log("repair: %s",
                          FetchedWholeLine(file.path, mended.error().Message()).c_str());
            return false;
        }
        platform::Log("repair: %s",
                      BlocksLogLine(file.path, report.damaged, report.blocks, report.damagedBytes,
                                    report.fetchedBytes, report.requests)
                          .c_str());
        landed_.push_back(&file);
        return true;
    }

    // The damaged entries of an archive fetched by themselves: those still to come
    // from the whole archive.
    platform::Expected<std::vector<const ExpectedFile*>> FetchEntries(
        const RepairFetch& fetch, const std::vector<const ExpectedFile*>& wanted) {
        const trust::ListedFile* listed = plan_.list ? plan_.list->FindFile(fetch.name) : nullptr;
        // With the default entriesFrom of 1048576, an archive of 1048575 bytes is fetched whole
        // and one of 1048576 bytes is tried by entries. Returning `wanted` unchanged leaves every
        // entry to the whole archive.
        if (!options_.ranges || noRanges_ || !listed || fetch.size < options_.entriesFrom)
            return wanted;
        std::vector<const ExpectedFile*> landed;
        EntryReport report;
        // The qualification is needed: inside the class the plain name finds the member function,
        // which hides the namespace's one.
        platform::Status got =
            repair::FetchEntries(*listed, wanted, *plan_.list, Ranged(), landed, report);
        noRanges_ = noRanges_ || report.noRanges;
        // Done before `got` is examined, because entries may have landed before the failure.
        // Recording them keeps Run from marking them failed and Settle from missing them.
        landed_.insert(landed_.end(), landed.begin(), landed.end());
        if (report.entries > 0)
            platform::Log("repair: %s", EntriesLogLine(fetch.name, report.entries, report.fetched,
                                                       fetch.size, report.requests)
                                            .c_str());
        if (!got) {
            if (got.error().IsCancelled())
                return std::move(got).error();
            platform::Log("repair: %s",
                          FetchedWholeLine(fetch.name, got.error().Message()).c_str());
        }
        std::vector<const ExpectedFile*> rest;
        for (const ExpectedFile* f : wanted) {
            if (std::find(landed.begin(), landed.end(), f) == landed.end())
                rest.push_back(f);
        }
        return rest;
    }

    // The damaged files of an archive that can be put in place: a directory standing
    // where one goes fails it.
    std::vector<const ExpectedFile*> ClearedWay(const RepairFetch& fetch) {
        std::vector<const ExpectedFile*> wanted;
        for (const ExpectedFile& f : fetch.files) {
            // A blocked path fails alone; the archive's other files are still repaired.
            if (auto way = ClearWay(f.path); !way)
                out_.failed.emplace_back(f.path, std::move(way).error());
            else
                wanted.push_back(&f);
        }
        return wanted;
    }

    platform::Status Fetch(const RepairFetch& fetch) {
        std::vector<const ExpectedFile*> wanted;
        if (!fetch.archive) {
            auto mended = MendBlocks(fetch);
            if (!mended)
                return std::move(mended).error();
            if (*mended)
                return {};
        } else {
            wanted = ClearedWay(fetch);
            // Success here means nothing is left to fetch: ClearedWay has already recorded why
            // each path failed, and no request is made for them.
            if (wanted.empty())
                return {};
            auto rest = FetchEntries(fetch, wanted);
            if (!rest)
                return std::move(rest).error();
            wanted = std::move(*rest);
            if (wanted.empty())
                return {};
        }
        const std::string staged = std::string(kRepairStagingDir) + "/" + fetch.name;
        if (fetch.size == 0) {
            // Nothing to request: an empty file is its own download.
            platform::AtomicFile empty;
            if (!empty.Open(staged) || !empty.Commit(false))
                return empty.error();
        } else if (auto got = options_.download(
                       {options_.baseUrl + fetch.name, staged, fetch.size, fetch.sha256});
                   !got) {
            platform::UnlinkBeneath(platform::ResolveName(staged).c_str());
            return got;
        }
        if (auto checked = CheckStaged(staged, fetch); !checked)
            return checked;
        platform::Status placed =
            fetch.archive ? Unpack(fetch, staged, wanted) : Place(fetch, staged);
        // Needed for an archive, which unpacking leaves in staging, and for a plain file whose
        // placing failed. After a successful rename the name is already gone.
        platform::UnlinkBeneath(platform::ResolveName(staged).c_str());
        return placed;
    }

    platform::Status Place(const RepairFetch& fetch, const std::string& staged) {
        const ExpectedFile& file = fetch.files.front();
        if (auto way = ClearWay(file.path); !way)
            return way;
        if (auto made = MakeParents(file.path); !made)
            return made;
        const std::string from = platform::ResolveName(staged);
        const std::string to = platform::ResolveName(file.path);
        // Opened before the rename so that the batch gets a descriptor of this very file, whatever
        // name it has by then. After Add the descriptor is not closed here.
        const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return platform::Error::FromErrno(errno, "opening " + from);
        if (platform::Ops().Rename(from.c_str(), to.c_str()) != 0) {
            // Saved first, since close may change errno.
            const int err = errno;
            close(fd);
            return platform::Error::FromErrno(err, "renaming the download to " + file.path);
        }
        batch_.Add(fd, to, static_cast<long long>(fetch.size));
        landed_.push_back(&file);
        return {};
    }

    platform::Status Unpack(const RepairFetch& fetch, const std::string& staged,
                            const std::vector<const ExpectedFile*>& unpacked) {
        std::unordered_set<std::string> chosen;
        // Both sides of the comparison go through TargetKey, so the list's and the archive's
        // spellings of a path match wherever their keys do.
        for (const ExpectedFile* f : unpacked)
            chosen.insert(unzip::TargetKey(f->path));
        unzip::PlanOptions plan;
        plan.archivePath = InstalledPathOf(fetch.name);
        plan.only = [&](const std::string& target) {
            return chosen.count(unzip::TargetKey(target)) != 0;
        };
        unzip::RunOptions run;
        run.workers = options_.unpackWorkers;
        run.block = kUnpackBlock;
        run.batch = &batch_;
        run.cancelled = options_.cancelled;
        std::string failedEntry;
        auto done = unzip::UnpackArchive(platform::ResolveName(staged), plan, run, &failedEntry);
        if (!done)
            return std::move(done).error().In(failedEntry);
        // Reached only when the whole unpacking succeeded; after a failure none of these entries
        // counts as landed.
        landed_.insert(landed_.end(), unpacked.begin(), unpacked.end());
        return {};
    }

    // Waits for every landed file to reach the disk, then checks each where it now
    // lies and notes the sound ones in the record.
    void Settle() {
        // Flushing comes before noting, so that the record does not vouch for contents a crash
        // could still lose. If it fails, every landed file is reported failed and none is noted.
        if (!batch_.Flush()) {
            for (const ExpectedFile* f : landed_)
                out_.failed.emplace_back(f->path, batch_.error());
            return;
        }
        CheckOptions full;
        full.depth = Depth::kFull;
        bool noted = false;
        for (const ExpectedFile* f : landed_) {
            // Reads the file at its final path, so damage after the staging check, or in a partial
            // repair, is still caught.
            const FileState found = CheckFile(f->path, f->size, f->sha256, std::nullopt, full);
            if (found.fault != Fault::kNone) {
                std::string why = FaultText(found.fault);
                if (!found.detail.empty())
                    why += " (" + found.detail + ")";
                out_.failed.emplace_back(
                    f->path, platform::Error(Kind::kBadData, "still " + why + " after the repair"));
                continue;
            }
            out_.repaired.push_back(f->path);
            // The file counts as repaired even when the note fails. Size, time and hash come from
            // the check just made, not from the plan.
            if (options_.record &&
                options_.record->Note(f->path, found.size, found.mtimeNs, found.sha256))
                noted = true;
        }
        if (noted) {
            // A record that cannot be committed is only logged, as the files themselves are
            // already in place.
            if (auto committed = options_.record->Commit(); !committed)
                platform::Log("record: %s", committed.error().Message().c_str());
        }
    }

    const RepairPlan& plan_;
    const RepairOptions& options_;
    platform::DurableBatch batch_;
    std::vector<const ExpectedFile*> landed_;
    RepairOutcome out_;
    bool noRanges_ = false;  // the server sends whole files only
};

}  // namespace

platform::Expected<RepairOutcome> RunRepair(const RepairPlan& plan, const RepairOptions& options) {
    // An empty plan needs no downloader. With fetches one is required even if ranges are given,
    // because every partial repair may fall back to it.
    if (!options.download && !plan.fetches.empty())
        return platform::Error(Kind::kIo, "no downloader");
    Runner runner(plan, options);
    return runner.Run();
}

}  // namespace repair
