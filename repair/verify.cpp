#include "repair/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/names.h"
#include "unzip/localname.h"

namespace repair {
namespace {

// How far the full check reads ahead of its threads: files, and bytes of each.
constexpr size_t kAheadFiles = 8;
constexpr off_t kAheadBytes = 4 << 20;

// Files a patch may bring that the launcher or the game then rewrite: a check
// would call the player's own settings damage, and a repair would undo them.
bool IsSettingsFile(const std::string& key) {
    static const char* const kNames[] = {"config.bin", "music.txt", "sound.txt", "settings.txt",
                                         "serverlist.bin"};
    for (const char* name : kNames) {
        if (key == name)
            return true;
    }
    return false;
}

// The launcher's own files (the record, kept parts, the lock) are none of the game's.
bool IsLauncherFile(const std::string& key) {
    return !platform::LauncherNamePart(key).empty();
}

class Checker {
  public:
    Checker(const std::vector<ExpectedFile>& files, const InstallRecord& record,
            const VerifyOptions& options)
        : files_(files), record_(record), options_(options), states_(files.size()) {
        for (const ExpectedFile& f : files)
            totalBytes_ += f.size;
        check_.depth = options.depth;
        check_.hashUnrecorded = options.hashUnrecorded;
    }

    // Takes files until none is left or the check is cancelled. Nothing escapes it.
    void Work() noexcept {
        try {
            for (;;) {
                if (stopped_.load() || (options_.cancelled && options_.cancelled())) {
                    stopped_ = true;
                    return;
                }
                const size_t k = next_.fetch_add(1);
                if (k >= files_.size())
                    return;
                if (check_.depth == Depth::kFull)
                    ReadAhead(k);
                const ExpectedFile& f = files_[k];
                states_[k] = CheckFile(f.path, f.size, f.sha256, record_.Find(f.path), check_);
                Progress(f.size);
            }
        } catch (const std::bad_alloc&) {
            outOfMemory_ = true;
            stopped_ = true;
        }
    }

    void Run(unsigned threads) {
        size_t n = std::max(1u, threads);
        n = std::min(n, std::max<size_t>(1, files_.size()));
        std::vector<std::jthread> others;
        for (size_t i = 1; i < n; ++i) {
            try {
                others.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break;  // no thread to be had: this one checks every file
            }
        }
        Work();
    }

    bool cancelled() const { return stopped_.load() && !outOfMemory_.load(); }
    bool outOfMemory() const { return outOfMemory_.load(); }
    const std::vector<FileState>& states() const { return states_; }

  private:
    // Asks the disk for the start of the next few files while the ones before them
    // are hashed: a thread that opens a small file then finds it read, instead of
    // waiting for the disk and then for the hash in turn. A large file's rest comes
    // by the kernel's own read-ahead as it is read.
    void ReadAhead(size_t taken) {
        const size_t until = std::min(files_.size(), taken + 1 + kAheadFiles);
        size_t from = ahead_.load();
        while (from < until && !ahead_.compare_exchange_weak(from, until)) {
        }
        for (size_t i = std::max(from, taken + 1); i < until; ++i) {
            const std::string path = platform::ResolveName(files_[i].path);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
            if (fd < 0)
                continue;
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                posix_fadvise(fd, 0, kAheadBytes, POSIX_FADV_WILLNEED);
            close(fd);
        }
    }

    void Progress(uint64_t size) {
        std::lock_guard lock(mutex_);
        ++done_.files;
        done_.bytes += size;
        if (options_.progress) {
            VerifyProgress p = done_;
            p.totalFiles = files_.size();
            p.totalBytes = totalBytes_;
            options_.progress(p);
        }
    }

    const std::vector<ExpectedFile>& files_;
    const InstallRecord& record_;
    const VerifyOptions& options_;
    CheckOptions check_;
    std::vector<FileState> states_;  // one per file, each written by one thread
    uint64_t totalBytes_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> ahead_{0};  // files up to here have been asked for
    std::atomic<bool> stopped_{false};
    std::atomic<bool> outOfMemory_{false};
    std::mutex mutex_;
    VerifyProgress done_;
};

}  // namespace

std::string Problem::Describe() const {
    std::string text = path + ": ";
    if (fault == Fault::kNotAFile)
        text += (detail.empty() ? std::string("something") : detail) + " where a file should be";
    else
        text += FaultText(fault) + (detail.empty() ? "" : " (" + detail + ")");
    return platform::Printable(text);
}

std::vector<ExpectedFile> ExpectedFiles(const trust::SignedList* list,
                                        const std::vector<std::string>& pending,
                                        const InstallRecord& record) {
    std::vector<ExpectedFile> out;
    std::unordered_map<std::string, size_t> at;  // target key -> its place in `out`
    auto add = [&](ExpectedFile f) {
        if (!IsSafeLocalName(f.path))
            return;
        const std::string key = unzip::TargetKey(f.path);
        if (key.empty() || IsSettingsFile(key) || IsLauncherFile(key))
            return;
        auto [it, fresh] = at.try_emplace(key, out.size());
        if (fresh)
            out.push_back(std::move(f));
        else
            out[it->second] = std::move(f);  // a later patch file installs it again
    };
    if (list) {
        const std::unordered_set<std::string> skip(pending.begin(), pending.end());
        for (const trust::ListedFile& file : list->files) {
            if (skip.count(file.name))
                continue;
            if (!unzip::IsArchiveName(file.name)) {
                add({InstalledPathOf(file.name), file.size, file.sha256, file.name});
                continue;
            }
            for (const trust::ListedEntry& e : file.entries)
                add({e.path, e.size, e.sha256, file.name});
        }
    }
    // An archive is deleted once unpacked: noted by mistake, it is no installed file.
    std::unordered_set<std::string> archives;
    if (list) {
        for (const trust::ListedFile& file : list->files) {
            if (unzip::IsArchiveName(file.name))
                archives.insert(unzip::TargetKey(InstalledPathOf(file.name)));
        }
    }
    for (const RecordedFile& f : record.Files()) {
        const std::string key = unzip::TargetKey(f.path);
        if (!at.count(key) && !archives.count(key))
            add({f.path, f.size, f.sha256, ""});
    }
    return out;
}

platform::Expected<VerifyReport> Verify(InstallRecord& record, const VerifyOptions& options) {
    std::vector<ExpectedFile> files;
    try {
        files = ExpectedFiles(options.list, options.pending, record);
        if (options.only)
            std::erase_if(files, [&](const ExpectedFile& f) { return !options.only(f); });
    } catch (const std::bad_alloc&) {
        return platform::Error(platform::Error::Kind::kOutOfMemory, "out of memory");
    }
    Checker checker(files, record, options);
    checker.Run(options.threads);
    if (checker.outOfMemory())
        return platform::Error(platform::Error::Kind::kOutOfMemory, "out of memory");
    if (checker.cancelled())
        return platform::Error::Cancelled();

    VerifyReport report;
    report.files = files.size();
    bool noted = false;
    bool noting = true;
    for (size_t i = 0; i < files.size(); ++i) {
        const ExpectedFile& f = files[i];
        const FileState& s = checker.states()[i];
        if (s.hashed) {
            ++report.hashed;
            report.bytesHashed += s.size;
        }
        if (s.fault != Fault::kNone) {
            report.problems.push_back({f.path, s.fault, s.detail, f.provider});
            continue;
        }
        if (!s.hashed || !noting)
            continue;
        const std::optional<RecordedFile> known = record.Find(f.path);
        if (known && known->size == s.size && known->mtimeNs == s.mtimeNs &&
            known->sha256 == s.sha256)
            continue;
        if (auto note = record.Note(f.path, s.size, s.mtimeNs, s.sha256); !note) {
            // The record only saves work: the check itself stands.
            platform::Log("record: %s", note.error().Message().c_str());
            noting = false;
            continue;
        }
        noted = true;
    }
    if (noted) {
        if (auto commit = record.Commit(); !commit)
            platform::Log("record: %s", commit.error().Message().c_str());
    }
    std::sort(report.problems.begin(), report.problems.end(),
              [](const Problem& a, const Problem& b) { return a.path < b.path; });
    return report;
}

}  // namespace repair
