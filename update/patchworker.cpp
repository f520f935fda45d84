#include "update/patchworker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/gameconfig.h"
#include "platform/fs.h"
#include "platform/msgbox.h"
#include "unzip/unzipfile.h"
#include "update/gethttp.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/upgrade.h"

namespace {

constexpr size_t kNameLimit = 255;  // URLs and local names the worker builds
constexpr uint32_t kUnpackBlock = 8192;

std::string Format(const char* fmt, const std::string& a) {
    std::string out(fmt);
    size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, a);
    return out;
}

int Box(IPatchWindow* dialog, const std::string& text) {
    return dialog->MessageBox(text, GameConfig.szCaption, platform::kMbSystemModal);
}

void SetStatus(IPatchWindow* dialog, const char* text) {
    SetStatusText(text);
    dialog->StatusTextChanged();
}

// Downloads and unpacked entries are renamed into place without waiting for the
// disk; `batch` syncs them in the background and Flush waits for the rest, so a
// version is recorded only once every file it counts on is durable. A failed sync
// is treated like a failed write of the download: the worker ends, nothing is
// recorded. False then. `recorded` is the version this run last saved: saving it
// again would write and sync the same bytes once more (the last file's version is
// usually the target the finish step records).
bool RecordVersion(IPatchWindow* dialog, platform::DurableBatch& batch, int version,
                   std::optional<int>& recorded) {
    if (!batch.Flush()) {
        Box(dialog, "Can't connect to download server.");
        return false;
    }
    if (recorded == version && GameConfig.nVersion == version)
        return true;
    GameConfig.nVersion = version;
    if (SaveGameConfig())
        recorded = version;
    return true;
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() &&
           platform::EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

bool IsArchiveName(const std::string& name) {
    return name.size() > 3 && EndsWithNoCase(name, "zip");
}

// Ends the launcher after an unpacking failure.
bool ExtractFailed(IPatchWindow* dialog, const std::string& text) {
    Box(dialog, text);
    dialog->EndDialog(0);
    return false;
}

std::string EntryFailed(const std::string& localName, const std::string& name) {
    return "Can't extract file: " + localName + "(" + name + ")";
}

// The name under which the installation directory knows a target: names resolve
// without regard to ASCII case, and empty and "." components name nothing.
std::string TargetKey(const std::string& name) {
    std::string key;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string::npos)
            end = name.size();
        std::string_view comp(name.data() + pos, end - pos);
        if (!comp.empty() && comp != ".") {
            if (!key.empty())
                key += '/';
            key += platform::LowerAscii(comp);
        }
        pos = end + 1;
    }
    return key;
}

// A file entry found by the first pass.
struct UnpackJob {
    uint32_t index;    // in the central directory
    std::string name;  // local name, '/' between directories
    bool write;        // false: a later entry names the same target
};

// The workers that unpack one archive share the next entry to take and one
// outcome; the first failure wins and stops the others. Only the thread that
// called Unpack talks to the window, after the others have ended.
class Unpacking {
  public:
    enum Outcome { kDone, kCancelled, kArchiveFailed, kEntryFailed };

    Unpacking(platform::DurableBatch& batch, std::vector<UnpackJob> jobs)
        : batch_(batch), jobs_(std::move(jobs)) {}

    // Takes entries until none is left or a worker has failed.
    void Work(CUnzipFile& zip) {
        std::vector<char> block(kUnpackBlock);
        try {
            zip.GoFirstEntry();
            uint32_t at = 0;  // the reader's current entry
            for (;;) {
                const size_t k = next_.fetch_add(1);
                if (k >= jobs_.size() || stopped_.load())
                    break;
                const UnpackJob& job = jobs_[k];
                while (at < job.index) {
                    // Fewer entries than the first pass saw: the file was replaced.
                    if (!zip.GoNextEntry())
                        return Fail(kArchiveFailed, "");
                    ++at;
                }
                if (!Extract(zip, job, block))
                    return;
            }
            zip.CloseArchive();
        } catch (CException* e) {
            e->Delete();
            Fail(kArchiveFailed, "");
        }
    }

    // Read once every worker has ended.
    Outcome outcome() const { return outcome_; }
    const std::string& failedEntry() const { return failedEntry_; }

  private:
    // False when the worker must stop; the outcome is set then.
    bool Extract(CUnzipFile& zip, const UnpackJob& job, std::vector<char>& block) {
        if (g_bPatchActive.load() == 0) {
            Fail(kCancelled, "");
            return false;
        }
        platform::AtomicFile out;
        if (job.write) {
            out.SyncWith(&batch_);
            // The first pass has made every directory.
            if (!out.Open(job.name)) {
                Fail(kEntryFailed, job.name);
                return false;
            }
        }
        zip.OpenEntry();
        int got;
        do {
            got = zip.ReadEntry(block.data(), kUnpackBlock);
            if (got > 0 && job.write && !out.Write(block.data(), static_cast<size_t>(got))) {
                Fail(kEntryFailed, job.name);
                return false;
            }
            if (g_bPatchActive.load() == 0) {
                Fail(kCancelled, "");
                return false;
            }
            if (stopped_.load())
                return false;
        } while (got == static_cast<int>(kUnpackBlock));
        zip.CloseEntry();  // throws on a CRC mismatch: the target stays as it was
        if (job.write && !out.Commit(false)) {
            Fail(kEntryFailed, job.name);
            return false;
        }
        return true;
    }

    void Fail(Outcome why, const std::string& entry) {
        std::lock_guard lock(mutex_);
        if (outcome_ == kDone) {
            outcome_ = why;
            failedEntry_ = entry;
        }
        stopped_ = true;
    }

    platform::DurableBatch& batch_;  // takes files from every worker (it locks)
    const std::vector<UnpackJob> jobs_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    Outcome outcome_ = kDone;
    std::string failedEntry_;
};

// Unpacks the archive `localName` into the installation directory, each entry
// replacing its target only after its CRC-32 matched, then deletes the archive.
// A first pass checks every name and makes every directory, so that an unsafe
// name leaves nothing written; then up to two workers, each with a reader of its
// own, take the file entries in turn. False when the worker must end (the user
// has been told, or the update was cancelled).
bool Unpack(IPatchWindow* dialog, platform::DurableBatch& batch, const std::string& localName) {
    EnterInstallDir();
    const std::string archiveFailed = Format("Can't extract file: %s", localName);
    const std::string path = platform::ResolveName(localName);
    try {
        CUnzipFile zip(path.c_str());
        if (!zip.bOpened)
            return ExtractFailed(dialog, archiveFailed);
        std::vector<UnpackJob> jobs;
        std::vector<std::string> dirNames;  // an entry name for each directory to make
        std::unordered_set<std::string> dirKeys;
        std::unordered_map<std::string, size_t> lastOf;  // target key -> its last job
        // A name that may be another entry's temporary: two workers could write
        // one file at once, so such an archive gets one worker.
        bool tempLike = false;
        zip.GoFirstEntry();
        do {
            if (g_bPatchActive.load() == 0)
                return false;
            // The whole name, its length from the header that GoFirstEntry or
            // GoNextEntry has read: a name cut to a buffer would write some other file.
            std::string name(zip.state.info.nNameLength + 1, '\0');
            zip.GetEntryInfo(nullptr, name.data(), static_cast<uint32_t>(name.size()));
            name.resize(std::strlen(name.c_str()));
            if (name.empty())
                continue;
            UnderscoreToSlash(name.data());
            // Archivers on the original platform may write '\' between directories,
            // which its file calls took as a separator; here it would be part of one
            // odd file name in the installation's top directory.
            std::replace(name.begin(), name.end(), '\\', '/');
            if (!IsSafeLocalName(name.c_str()))
                return ExtractFailed(dialog, EntryFailed(localName, name));
            const size_t slash = name.rfind('/');
            if (slash != std::string::npos && slash != 0 &&
                dirKeys.insert(TargetKey(name.substr(0, slash))).second)
                dirNames.push_back(name);
            if (name.back() == '/')
                continue;
            // Entries naming one target: only the last is written, so that two
            // workers never write one file. The others are still read, so that a
            // damaged one fails the archive as it did when every entry was written.
            auto [at, fresh] = lastOf.try_emplace(TargetKey(name), jobs.size());
            if (!fresh) {
                jobs[at->second].write = false;
                at->second = jobs.size();
            }
            tempLike = tempLike || EndsWithNoCase(name, ".orv-part");
            jobs.push_back({zip.state.nEntryIndex, std::move(name), true});
        } while (zip.GoNextEntry());
        for (const std::string& name : dirNames)
            MakeDirsForPath(name.c_str());

        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const bool twoWorkers = std::min(2u, cores) == 2 && jobs.size() > 1 && !tempLike;
        Unpacking run(batch, std::move(jobs));
        // The second reader is opened before anything is written: an entry may
        // bear the archive's own name and be renamed over it.
        std::optional<CUnzipFile> second;
        if (twoWorkers)
            second.emplace(path.c_str());
        std::jthread extra;  // joins on the way out, an exception's included
        if (second && second->bOpened) {
            try {
                extra = std::jthread([&run, &second] { run.Work(*second); });
            } catch (const std::system_error&) {
                // No thread to be had: this one takes every entry.
            }
        }
        run.Work(zip);
        if (extra.joinable())
            extra.join();
        switch (run.outcome()) {
            case Unpacking::kDone:
                break;
            case Unpacking::kCancelled:
                return false;
            case Unpacking::kArchiveFailed:
                return ExtractFailed(dialog, archiveFailed);
            case Unpacking::kEntryFailed:
                return ExtractFailed(dialog, EntryFailed(localName, run.failedEntry()));
        }
    } catch (CException* e) {
        e->Delete();
        return ExtractFailed(dialog, archiveFailed);
    }
    unlink(path.c_str());
    return true;
}

}  // namespace

void UnderscoreToSlash(char* text) {
    for (; *text; ++text) {
        if (*text == '_')
            *text = '/';
    }
}

bool IsSafeLocalName(const char* name) {
    if (name[0] == '/' || name[0] == '\\')
        return false;
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        return false;
    const char* comp = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - comp == 2 && comp[0] == '.' && comp[1] == '.')
                return false;
            if (*p == '\0')
                return true;
            comp = p + 1;
        }
    }
}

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

unsigned PatchWorker(IPatchWindow* dialog) {
    EnterInstallDir();
    const CUpgrade& upgrade = dialog->Upgrade();
    CGetHttp http;
    platform::DurableBatch batch;
    std::optional<int> recorded;
    const ProgressBarRef fileBar{dialog, kIdProgFile};

    dialog->SetProgressRange(kIdProgTotal, 0, upgrade.nFileCount ? upgrade.nFileCount : 100);
    dialog->SetProgressPos(kIdProgTotal, 0);

    for (int i = 0; i < upgrade.nFileCount; ++i) {
        // Once the window is closing nothing more is unpacked or recorded.
        if (g_bPatchActive.load() == 0)
            return 1;
        const std::string name = upgrade.szFileNames[i];
        const std::string url = std::string(GameConfig.szBaseUrl) + name;
        char status[256];
        std::snprintf(status, sizeof status, "Downloading file (%s)", name.c_str());
        SetStatus(dialog, status);
        dialog->SetProgressPos(kIdProgTotal, i + 1);

        std::string localName = name;
        UnderscoreToSlash(localName.data());
        if (!IsSafeLocalName(localName.c_str())) {
            Box(dialog, Format("Invalid file name: %s", name));
            return 1;
        }
        // A URL or name that does not fit is refused rather than cut into another.
        bool fetched = url.size() <= kNameLimit && localName.size() <= kNameLimit;
        // No separate "make writable" step: the replacement is renamed over the old
        // file, which works on a read-only file and leaves the new one writable.
        const bool archive = IsArchiveName(localName);
        if (fetched) {
            // An archive is deleted once unpacked: only its entries need the disk.
            http.SetDurableBatch(archive ? nullptr : &batch);
            fetched = http.DownloadFile(url.c_str(), localName.c_str(), fileBar) != 0;
        }
        if (!fetched) {
            Box(dialog, "Can't connect to download server.");
            return 1;
        }
        if (g_bPatchActive.load() == 0)
            return 1;
        if (archive && !Unpack(dialog, batch, localName))
            return 1;

        const int next = i + 1 < kMaxUpgradeFiles ? upgrade.nFileVersions[i + 1] : 0;
        if (i > 0 && upgrade.nFileVersions[i] != next &&
            !RecordVersion(dialog, batch, upgrade.nFileVersions[i], recorded))
            return 1;
    }

    if (g_bPatchActive.load() == 0)
        return 1;
    const int v = upgrade.nTargetVersion;
    char caption[256];
    FormatVersionCaption(GameConfig.szSettingsLines[kSlotVersionCaption], v / 1000, v % 1000,
                         caption, sizeof caption);
    SetStatus(dialog, caption);
    if (!RecordVersion(dialog, batch, v, recorded))
        return 1;
    dialog->SetProgressPos(kIdProgTotal, 100);
    dialog->SetProgressPos(kIdProgFile, 100);
    dialog->UpdateControl(kIdProgTotal);
    dialog->UpdateControl(kIdProgFile);
    dialog->ShowControl(kIdStart, kSwShowNormal);
    dialog->ShowControl(kIdConfig, kSwShowNormal);
    dialog->ShowControl(kIdLanguageCombo, kSwHide);
    dialog->ShowControl(kIdLanguageButton, kSwHide);
    if (g_aOfferedLanguages[1] != 0)
        dialog->ShowControl(kIdLanguageCombo, kSwShowNormal);
    return 1;
}
