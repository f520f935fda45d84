#include "update/workersteps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/gameconfig.h"
#include "platform/beneath.h"
#include "platform/durablebatch.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "transfer/transferstatus.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "update/deltastep.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/runprogress.h"

namespace update {
namespace {

constexpr uint32_t kUnpackBlock = 8192;

// Ends the launcher after an unpacking failure. The reason goes under the text, on
// one line, and into the log.
bool ExtractFailed(IPatchWindow* dialog, const std::string& text, const platform::Error& why) {
    platform::Log("%s: %s", text.c_str(), why.Message().c_str());
    Box(dialog, text + "\n" + ReasonLine(why));
    dialog->EndDialog(0);
    return false;
}

}  // namespace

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

void ShowPlayControls(IPatchWindow* dialog) {
    dialog->ShowControl(kIdStart, kSwShowNormal);
    dialog->ShowControl(kIdConfig, kSwShowNormal);
    dialog->ShowControl(kIdLanguageCombo, kSwHide);
    dialog->ShowControl(kIdLanguageButton, kSwHide);
    if (g_aOfferedLanguages[1] != 0)
        dialog->ShowControl(kIdLanguageCombo, kSwShowNormal);
}

// Downloads and unpacked entries are renamed into place without waiting for the
// disk; `batch` syncs them in the background and Flush waits for the rest, so a
// version is recorded only once every file it counts on is durable. A failed sync
// is treated like a failed write of the download: the worker ends, nothing is
// recorded (kNotDurable). A failed save of Config.bin has shown its own box
// (kNotSaved). `recorded` is the version this run last saved: saving it again would
// write and sync the same bytes once more (the last file's version is usually the
// target the finish step records).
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

// Size of a file in the installation, for the log; -1 when it is not there.
long long InstalledSize(const std::string& localName) {
    struct stat st;
    return platform::StatName(localName, st) == 0 ? st.st_size : -1;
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
        if (platform::StatName(dir, st) != 0)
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
            std::vector<std::string>& dirs, RunProgress& progress, const DeltaBrought* brought,
            const transfer::StopToken& stop,
            const std::function<void(std::vector<std::string>)>& writes) {
    EnterInstallDir();
    const std::string path = platform::ResolveName(localName);
    struct stat archive;
    const bool known = stat(path.c_str(), &archive) == 0;

    unzip::PlanOptions plan;
    plan.archivePath = localName;
    if (brought && brought->count() > 0)
        plan.only = [brought](const std::string& target) { return !brought->Has(target); };
    unzip::RunOptions run;
    run.workers = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
    run.block = kUnpackBlock;
    run.batch = &batch;
    run.cancelled = [stop] { return stop.Stopped(); };
    run.progress = [&progress](size_t done, size_t total) { progress.Unpacked(done, total); };
    std::string failedEntry;
    // The archive is opened once: what it holds is told as soon as it is planned.
    auto planned = [&](size_t entries, const unzip::UnpackPlan& unpack) {
        progress.Unpacking(entries);
        if (!writes)
            return;
        std::vector<std::string> targets;
        for (const unzip::UnpackJob& job : unpack.jobs) {
            if (job.write)
                targets.push_back(job.target);
        }
        writes(std::move(targets));
    };
    auto done = unzip::UnpackArchive(path, plan, run, &failedEntry, planned);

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

}  // namespace update
