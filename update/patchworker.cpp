#include "update/patchworker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/gameconfig.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "transfer/gethttp.h"
#include "transfer/prefetch.h"
#include "transfer/transferpool.h"
#include "transfer/transferstatus.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "update/deltastep.h"
#include "update/fetchahead.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/runbook.h"
#include "update/runprogress.h"
#include "update/runset.h"
#include "update/runstop.h"
#include "update/signedfetch.h"
#include "update/upgrade.h"

namespace {

constexpr size_t kNameLimit = 255;  // URLs and local names the worker builds
constexpr uint32_t kUnpackBlock = 8192;
// Downloads in flight ahead of the worker, and how many files beyond the one it
// is at may be fetched: each waits checked, in a temporary or kept part, until
// the worker puts it in place.
constexpr size_t kTransfers = 4;
constexpr int kAhead = 4;

std::string Format(const char* fmt, const std::string& a) {
    std::string out(fmt);
    size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, a);
    return out;
}

// The box's first line for a patch file that could not be fetched or kept.
const char* FetchFailedText(const platform::Error& why) {
    if (why.IsNoSpace())
        return "Not enough disk space.";
    if (why.kind() == platform::Error::Kind::kHttpStatus && why.code() == 404)
        return "A patch file is missing on the download server.";
    return "Can't connect to download server.";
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
// recorded (kNotDurable). A failed save of Config.bin has shown its own box
// (kNotSaved). `recorded` is the version this run last saved: saving it again would
// write and sync the same bytes once more (the last file's version is usually the
// target the finish step records).
enum class Recorded { kYes, kNotSaved, kNotDurable };
Recorded RecordVersion(IPatchWindow* dialog, platform::DurableBatch& batch, int version,
                       std::optional<int>& recorded) {
    if (!batch.Flush()) {
        const platform::Error& why = batch.error();
        platform::Log("version %d not recorded: %s", version, why.Message().c_str());
        Box(dialog, std::string(FetchFailedText(why)) + "\n" + ReasonLine(why));
        return Recorded::kNotDurable;
    }
    if (recorded == version && GameConfig.nVersion == version)
        return Recorded::kYes;
    GameConfig.nVersion = version;
    if (!SaveGameConfig()) {
        platform::Log("version %d not recorded: Config.bin could not be saved", version);
        return Recorded::kNotSaved;
    }
    recorded = version;
    platform::Log("version %d recorded", version);
    return Recorded::kYes;
}

// Ends the launcher after an unpacking failure. The reason goes under the text, on
// one line, and into the log.
bool ExtractFailed(IPatchWindow* dialog, const std::string& text, const platform::Error& why) {
    platform::Log("%s: %s", text.c_str(), why.Message().c_str());
    Box(dialog, text + "\n" + ReasonLine(why));
    dialog->EndDialog(0);
    return false;
}

// Size of a file in the installation, for the log; -1 when it is not there.
long long InstalledSize(const std::string& localName) {
    struct stat st;
    return stat(platform::ResolveName(localName).c_str(), &st) == 0 ? st.st_size : -1;
}

// The directories above `localName` that do not exist yet: a download makes them.
std::vector<std::string> MissingParents(const std::string& localName) {
    std::vector<std::string> missing;
    for (size_t slash = localName.find('/'); slash != std::string::npos;
         slash = localName.find('/', slash + 1)) {
        if (slash == 0)
            continue;
        const std::string dir = localName.substr(0, slash);
        struct stat st;
        if (stat(platform::ResolveName(dir).c_str(), &st) != 0)
            missing.push_back(dir);
    }
    return missing;
}

// Removes the directories that only an archive's download made, deepest first,
// unless the archive itself asks for them (`keep`, target keys). rmdir() removes
// nothing but an empty directory: one that holds anything stays.
void RemoveEmptyDownloadDirs(const std::vector<std::string>& made,
                             const std::vector<std::string>& keep) {
    std::unordered_set<std::string> kept;
    for (const std::string& dir : keep)
        kept.insert(unzip::TargetKey(dir));
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (!kept.count(unzip::TargetKey(*it)))
            platform::RemoveDirBeneath(platform::ResolveName(*it).c_str());
    }
}

// Unpacks the archive `localName` into the installation directory, each entry
// replacing its target only after its CRC-32 matched, on up to two workers. The
// archive is then deleted, unless an entry bearing its own name has taken its place;
// a failed or refused archive is deleted too (the next run fetches it again).
// `dirs` receives the directories the archive asks for. Entries that deltas have
// `brought` are left as they are. False when the worker must end (the user has been
// told, or the update was cancelled).
bool Unpack(IPatchWindow* dialog, platform::DurableBatch& batch, const std::string& localName,
            std::vector<std::string>& dirs, RunProgress& progress,
            const trust::DeltaBrought* brought = nullptr) {
    EnterInstallDir();
    const std::string path = platform::ResolveName(localName);
    struct stat archive;
    const bool known = stat(path.c_str(), &archive) == 0;
    progress.Unpacking(transfer::ArchiveEntryCount(path));

    unzip::PlanOptions plan;
    plan.archivePath = localName;
    if (brought && brought->count() > 0)
        plan.only = [brought](const std::string& target) { return !brought->Has(target); };
    unzip::RunOptions run;
    run.workers = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
    run.block = kUnpackBlock;
    run.batch = &batch;
    run.cancelled = [] { return g_bPatchActive.load() == 0; };
    run.progress = [&progress](size_t done, size_t total) { progress.Unpacked(done, total); };
    std::string failedEntry;
    auto done = unzip::UnpackArchive(path, plan, run, &failedEntry);

    struct stat now;
    if (known && stat(path.c_str(), &now) == 0 && now.st_dev == archive.st_dev &&
        now.st_ino == archive.st_ino)
        platform::UnlinkBeneath(path.c_str());
    if (done) {
        platform::Log("unpacked %s: %zu entries, %zu files written", localName.c_str(),
                      done->entries, done->written);
        dirs = std::move(done->dirs);
        return true;
    }
    const platform::Error& why = done.error();
    if (why.IsCancelled())
        return false;
    const std::string archiveName = ShownName(localName);
    if (failedEntry.empty())
        return ExtractFailed(dialog, Format("Can't extract file: %s", archiveName), why);
    return ExtractFailed(
        dialog, "Can't extract file: " + archiveName + "(" + ShownName(failedEntry) + ")", why);
}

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
    const CUpgrade& upgrade = dialog->Upgrade();
    // The run's stop: every download and step below ends once the window closes.
    const transfer::StopToken stop = RunStop();
    // Every download of the run shares the pool's connections.
    transfer::TransferPool pool;
    CGetHttp http;
    http.UsePool(&pool);
    platform::DurableBatch batch;
    std::optional<int> recorded;

    // With the signed list's sizes the overall bar follows the run's bytes; a
    // download moves the file bar and tells the run's progress.
    RunProgress progress(dialog, RunByteTotal(upgrade, set.List()));
    FileBar fileBar(dialog, stop, &progress);
    if (progress.DrivesTotalBar()) {
        progress.Begin();
    } else {
        dialog->SetProgressRange(kIdProgTotal, 0, upgrade.nFileCount ? upgrade.nFileCount : 100);
        dialog->SetProgressPos(kIdProgTotal, 0);
    }

    // Kept parts of files no longer listed go; the record of installed files is
    // kept as they land; the disk must hold the run before anything is requested.
    update::RunBook book(upgrade, GameConfig.szBaseUrl, set.List());
    if (platform::Status room = book.CheckSpace(stop); !room) {
        platform::Log("update refused: %s", room.error().Message().c_str());
        Box(dialog, room.error().cause());
        return 1;
    }

    // The signed list may name servers that hold the same files: a file that fails
    // on the base URL is fetched from them in turn. The manifest and list are not.
    const trust::SignedList* signedList = set.List();
    transfer::MirrorSet mirrors{GameConfig.szBaseUrl, {}};
    if (signedList)
        mirrors.mirrors = signedList->mirrors;
    http.SetMirrors(mirrors);
    // The directories missing when a file fetched ahead was started: its download
    // may have made them by the time the worker is at it.
    std::unordered_map<int, std::vector<std::string>> aheadDirs;
    // Those of files the worker never came to go when the run ends, once the
    // downloads have stopped and their temporaries are gone.
    struct DirsOfUnusedFiles {
        std::unordered_map<int, std::vector<std::string>>& dirs;
        ~DirsOfUnusedFiles() {
            for (const auto& [index, made] : dirs)
                RemoveEmptyDownloadDirs(made, {});
        }
    } unusedDirs{aheadDirs};
    transfer::Prefetcher ahead(&pool, &batch, kTransfers, stop, mirrors);
    int planned = 0;
    for (int i = 0; i < upgrade.nFileCount; ++i) {
        // Once the window is closing nothing more is unpacked or recorded.
        if (g_bPatchActive.load() == 0)
            return 1;
        for (; planned < std::min(upgrade.nFileCount, i + 1 + kAhead); ++planned) {
            const trust::SignedList* runList = set.List();
            if (!MayFetchAhead(upgrade, runList, book, i, planned))
                continue;
            const std::string name = upgrade.szFileNames[planned];
            std::string local = name;
            UnderscoreToSlash(local.data());
            aheadDirs[planned] = MissingParents(local);
            ahead.Start(static_cast<size_t>(planned),
                        {std::string(GameConfig.szBaseUrl) + name, local,
                         runList ? runList->FindFile(name) : nullptr, unzip::IsArchiveName(local)});
        }
        const std::string name = upgrade.szFileNames[i];
        const std::string url = std::string(GameConfig.szBaseUrl) + name;
        char status[256];
        std::snprintf(status, sizeof status, "Downloading file (%s)", ShownName(name).c_str());
        SetStatus(dialog, status);
        if (!progress.DrivesTotalBar())
            dialog->SetProgressPos(kIdProgTotal, i + 1);

        // A file fetched ahead from another address than the one built now is not it.
        if (ahead.Has(static_cast<size_t>(i)) && ahead.UrlOf(static_cast<size_t>(i)) != url)
            ahead.Drop(static_cast<size_t>(i));
        std::string localName = name;
        UnderscoreToSlash(localName.data());
        if (!IsSafeLocalName(localName.c_str())) {
            platform::Log("invalid file name %s", name.c_str());
            Box(dialog, Format("Invalid file name: %s", ShownName(name)));
            return 1;
        }
        // Refused before it is fetched: no patch replaces the launcher's own files.
        if (std::string own = platform::LauncherNameReason(localName); !own.empty()) {
            const platform::Error why =
                platform::Error(platform::Error::Kind::kBadData, own).In(localName);
            platform::Log("invalid file name %s: %s", name.c_str(), why.Message().c_str());
            Box(dialog, Format("Invalid file name: %s", ShownName(name)) + "\n" + ReasonLine(why));
            return 1;
        }
        // A URL or name that does not fit is refused rather than cut into another.
        bool fetched = url.size() <= kNameLimit && localName.size() <= kNameLimit;
        // No separate "make writable" step: the replacement is renamed over the old
        // file, which works on a read-only file and leaves the new one writable.
        const bool archive = unzip::IsArchiveName(localName);
        // Directories that only this download makes go with a failed file, and with
        // an archive once it is unpacked.
        std::vector<std::string> madeDirs;
        if (auto it = aheadDirs.find(i); it != aheadDirs.end()) {
            madeDirs = std::move(it->second);
            aheadDirs.erase(it);
        } else {
            madeDirs = MissingParents(localName);
        }
        std::vector<std::string> archiveDirs;
        // With a signed list every file's bytes must be the listed ones.
        const trust::SignedList* list = set.List();
        const trust::ListedFile* listed = list ? list->FindFile(name) : nullptr;
        // An archive only passes through: what it unpacks is made durable instead.
        platform::DurableBatch* const durable = archive ? nullptr : &batch;
        progress.BeginFile(localName,
                           listed ? std::optional<uint64_t>(listed->size) : std::nullopt);
        if (!fetched) {
            const platform::Error why = platform::Error(
                platform::Error::Kind::kBadData, "its name or address is longer than 255 bytes");
            platform::Log("file %s: %s", name.c_str(), why.Message().c_str());
            Box(dialog,
                "Can't connect to download server.\n" + ReasonLine(platform::Error(why).In(name)));
            return 1;
        }
        // What deltas rebuild from the installed copies is not fetched again: a plain
        // file so brought, or an archive all of whose files are, is not requested.
        trust::DeltaBrought brought;
        // Installed already as listed (a run closed after it landed): not fetched.
        const bool inPlace = listed && book.AlreadyInPlace(*listed);
        if (inPlace) {
            platform::Log("file %s: already in place", url.c_str());
            ahead.Drop(static_cast<size_t>(i));
        }
        if (listed && !inPlace) {
            auto step = trust::BringByDeltas(*list, *listed, archive,
                                             {&http, GameConfig.szBaseUrl, &fileBar, &batch, stop});
            if (!step)
                return 1;  // cancelled
            brought = std::move(*step);
        }
        // A file without a list is recorded with the SHA-256 of its bytes as they came.
        std::optional<trust::Digest> streamed;
        // The player's Retry: the outermost of the retry layers (gethttp.cpp).
        while (!inPlace && !brought.All()) {
            auto got = [&]() -> platform::Expected<transfer::Landed> {
                if (list && !listed)
                    return platform::Error(platform::Error::Kind::kNotPublished,
                                           "the signed list does not name it");
                if (ahead.Has(static_cast<size_t>(i)))
                    return PlaceFetchedAhead(ahead, static_cast<size_t>(i), progress, fileBar);
                return http.Download({url, localName, listed, durable, &fileBar, stop});
            }();
            if (got) {
                streamed = got->sha256;
                break;
            }
            if (got.error().IsCancelled())
                return 1;
            RemoveEmptyDownloadDirs(madeDirs, {});
            const platform::Error why = platform::Error(got.error()).In(name);
            platform::Log("file %s failed: %s", url.c_str(), why.Message().c_str());
            if (why.kind() == platform::Error::Kind::kNotPublished) {
                Box(dialog, "A patch file is not the published one.\n" + ReasonLine(why));
                return 1;
            }
            if (!dialog->OfferRetry(FetchFailedText(why), why))
                return 1;
            if (g_bPatchActive.load() == 0)
                return 1;
        }
        if (!inPlace && brought.All())
            platform::Log("file %s: not fetched, deltas brought what it installs", url.c_str());
        else if (!inPlace)
            platform::Log("file %s: %lld bytes", url.c_str(), InstalledSize(localName));
        progress.EndFile();
        if (g_bPatchActive.load() == 0)
            return 1;
        if (archive && !inPlace && !brought.All()) {
            if (!listed)
                book.BeforeUnpack(localName);  // what it writes, for the record
            const bool unpacked = Unpack(dialog, batch, localName, archiveDirs, progress, &brought);
            RemoveEmptyDownloadDirs(madeDirs, archiveDirs);
            if (!unpacked)
                return 1;
        }
        if (!inPlace)
            book.Landed(localName, listed, archive, streamed);

        const int next = i + 1 < kMaxUpgradeFiles ? upgrade.nFileVersions[i + 1] : 0;
        if (i > 0 && upgrade.nFileVersions[i] != next) {
            // A version between others that cannot be saved costs nothing later
            // ones need: the worker goes on, and a later commit records a later one.
            // Only files that are not durable stop it.
            if (RecordVersion(dialog, batch, upgrade.nFileVersions[i], recorded) ==
                Recorded::kNotDurable)
                return 1;
            book.Commit();
        }
    }

    if (g_bPatchActive.load() == 0)
        return 1;
    const int v = upgrade.nTargetVersion;
    char caption[256];
    FormatVersionCaption(GameConfig.szSettingsLines[kSlotVersionCaption], v / 1000, v % 1000,
                         caption, sizeof caption);
    // No Settings.txt, or none with a caption line: a blank status line would leave
    // the player guessing whether the update ended.
    if (!caption[0])
        std::snprintf(caption, sizeof caption, "Update complete (version %d.%03d).", v / 1000,
                      v % 1000);
    SetStatus(dialog, caption);
    // The run has ended only once its target is recorded: without it, Start would
    // stand beside a Config.bin that sends the next start to fetch it all again.
    if (RecordVersion(dialog, batch, v, recorded) != Recorded::kYes)
        return 1;
    book.Commit();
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
