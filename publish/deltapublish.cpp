/*
 * Adds patches to a folder that is already signed, so that earlier installations can update large
 * files from the copies they have. Under the folder's lock it checks the manifest, list and
 * history against each other, picks the installations within the version window, and tries a patch
 * for each pairing of a large file and a differing old copy. Patches are built under temporary
 * names and linked to names made from their hashes. The list is signed again and written last;
 * until that succeeds, Made removes the patches this run placed.
 */
#include "publish/deltapublish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <variant>

#include "config/gameconfig.h"
#include "delta/deltalist.h"
#include "manifest/manifestline.h"
#include "manifest/manifestlist.h"
#include "manifest/manifesttext.h"
#include "platform/names.h"
#include "platform/wholefile.h"
#include "publish/archivescan.h"
#include "publish/deltasource.h"
#include "publish/publishfolder.h"
#include "publish/publishset.h"
#include "trust/listcheck.h"
#include "trust/listtext.h"
#include "unzip/localname.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

// Shared by Made, which builds names with it, and RemoveStaleTemporaries, which deletes whatever
// starts with it, so no file meant to stay may begin this way.
constexpr std::string_view kTemporaryPrefix = ".orv-delta-";

// An earlier installation and the manifest files a launcher there fetches.
struct Tree {
    std::string dir;
    int version = 0;
    // Names as the manifest reader gives them; they are compared as exact strings with the source
    // of an installed file.
    std::unordered_set<std::string> fetched;
};

// Every version the manifest's lines reach (the x10 rule applied as the launcher
// applies it), and for an installed version the files a launcher there fetches.
// Every line goes through the launcher's own reader; the first is read as a version
// line too (its minimum-version check would stop a launcher below it, which the
// version window leaves out anyway).
class ManifestVersions {
  public:
    explicit ManifestVersions(const std::string& manifest) : text_(manifest) {
        // A UTF-8 byte order mark is dropped, or it would become part of the first line.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            text_.erase(0, 3);
        ForEachLine([&](const char* line) {
            // Read as for an installed version of 0, so that the version lines are collected
            // without regard to any one tree. Lines marked invalid do not count.
            const manifest::Line read = manifest::ReadLine(line, 0, false);
            const auto* version = std::get_if<manifest::VersionLine>(&read);
            if (version && version->invalid.empty())
                versions_.insert(version->version);
        });
    }

    // With no usable version line the target is 0, and a tree at version 0 or above is then
    // skipped as not below it.
    int target() const { return versions_.empty() ? 0 : *versions_.rbegin(); }
    // The lowest version a tree may be at: the `count`-th listed version below the
    // target (the lowest listed when there are fewer).
    int Floor(int count) const {
        // For listed versions 100, 110, 120 and 130 and a count of 2, the walk down from 130 takes
        // 120 and then 110, and the floor is 110. With a count of 5 it stops at 100.
        int floor = target();
        int taken = 0;
        for (auto it = versions_.rbegin(); it != versions_.rend() && taken < count; ++it) {
            if (*it < target()) {
                floor = *it;
                ++taken;
            }
        }
        return floor;
    }
    // Feeds the lines to the launcher's own FileList with the tree's version as the installed one,
    // so the names are those the launcher would arrive at, not a second reading of the rules.
    std::unordered_set<std::string> FetchedAt(int installed) const {
        auto list = std::make_unique<manifest::FileList>();
        ForEachLine([&](const char* line) {
            const manifest::Line read = manifest::ReadLine(line, installed, false);
            if (const auto* version = std::get_if<manifest::VersionLine>(&read))
                list->Take(*version);
        });
        std::unordered_set<std::string> names;
        for (int i = 0; i < list->nFileCount; ++i)
            names.insert(list->szFileNames[i]);
        return names;
    }

  private:
    template <typename Fn>
    void ForEachLine(Fn&& fn) const {
        manifest::ForEachManifestLine(text_.data(), text_.size(), [&](const char* line, int) {
            fn(line);
            return true;
        });
    }

    std::string text_;
    // Ordered and free of duplicates: the last element is the target, and a version named on
    // several lines uses up one step in Floor.
    std::set<int> versions_;
};

// What this run has put into the folder: removed again unless the list that names
// them was written.
class Made {
  public:
    explicit Made(std::string dir) : dir_(std::move(dir)) {}
    // Temporaries go in either case. An unlink of a name that was never created, or was already
    // removed by PlacePatch, just fails and is ignored.
    ~Made() {
        for (const std::string& p : temporaries_)
            unlink(p.c_str());
        if (!kept_) {
            for (const std::string& p : patches_)
                unlink(p.c_str());
        }
    }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;

    // A fresh temporary name in the folder (the folder is locked: no other
    // publisher makes one), removed at the end whatever happens.
    std::string Temporary(const char* what) {
        // The growing count keeps names apart within a run. Process 4321 gets
        // .orv-delta-4321-0.target first and then .orv-delta-4321-1.zst.
        std::string p = JoinPath(dir_, std::string(kTemporaryPrefix) + std::to_string(getpid()) +
                                           "-" + std::to_string(temporaries_.size()) + "." + what);
        // Recorded before the file exists, so a file left by a step that fails halfway is still
        // removed.
        temporaries_.push_back(p);
        return p;
    }
    void Patch(const std::string& path) { patches_.push_back(path); }
    void Keep() { kept_ = true; }

  private:
    std::string dir_;
    std::vector<std::string> temporaries_;
    std::vector<std::string> patches_;
    bool kept_ = false;
};

std::string Megabytes(uint64_t bytes) {
    char buf[32];
    // Decimal megabytes: 12345678 bytes give "12.35 MB".
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

// The folder's list, signed by this key for the manifest as it is now.
platform::Expected<trust::SignedList> PresentList(const std::string& dir,
                                                  const trust::PublicKey& publicKey,
                                                  const std::string& manifest) {
    const std::string listPath = JoinPath(dir, trust::kSignedListName);
    auto bytes = ReadIfPresent(listPath, trust::kMaxSignedListSize);
    if (!bytes)
        return std::move(bytes).error();
    if (!*bytes)
        return FolderProblem(listPath, "missing: sign the folder first (orv-publish sign)");
    // The signature is checked over the raw bytes before they are parsed, so a list from another
    // key is refused without its contents being used.
    if (auto s = trust::VerifyListSignature(**bytes, {publicKey}); !s)
        return std::move(s).error().In(listPath + " (deltas are added to a list this key signed)");
    auto list = trust::ParseSignedList(**bytes);
    if (!list)
        return std::move(list).error().In(listPath);
    // The list must describe this very manifest, because the trees' downloads are worked out from
    // the manifest and the patch targets from the list.
    if (auto s = trust::CheckListManifest(*list, manifest); !s)
        return std::move(s).error().In(listPath + " (sign the folder again first)");
    return list;
}

// The trees within the version window, each with what a launcher there fetches.
platform::Expected<std::vector<Tree>> TreesInWindow(const DeltaPublishOptions& options,
                                                    const ManifestVersions& versions,
                                                    const std::function<void(std::string)>& note) {
    std::vector<Tree> trees;
    const int floor = versions.Floor(options.versions);
    for (const std::string& dir : options.trees) {
        // A tree whose version cannot be read fails the whole run; trees outside the window are
        // merely noted and left out.
        auto record = ReadConfigRecord(platform::ResolveName("Config.bin", dir));
        if (!record)
            return std::move(record).error().In(dir + ": the installation's version");
        Tree tree{dir, record->field[0], {}};
        const std::string which = dir + " (version " + std::to_string(tree.version) + ")";
        if (tree.version >= versions.target()) {
            note(which + ": not below the target version " + std::to_string(versions.target()) +
                 "; skipped");
            continue;
        }
        // With a floor of 110, a tree at 110 is kept and one at 100 is skipped.
        if (tree.version < floor) {
            note(which + ": older than the last " + std::to_string(options.versions) +
                 " versions (from " + std::to_string(floor) + "); skipped");
            continue;
        }
        tree.fetched = versions.FetchedAt(tree.version);
        note(which + ": fetches " + std::to_string(tree.fetched.size()) + " files");
        trees.push_back(std::move(tree));
    }
    return trees;
}

// The files worth a patch: large, written last by the file that brings them, in
// list order, each path once.
std::vector<const delta::InstalledFile*> Candidates(const trust::SignedList& list,
                                                    const delta::InstalledContents& contents,
                                                    uint64_t minSize) {
    std::vector<const delta::InstalledFile*> out;
    std::unordered_set<const delta::InstalledFile*> seen;
    auto consider = [&](const std::string& path) {
        const delta::InstalledFile* f = contents.Find(path);
        // Empty files are left out even when minSize is 0, because the size limit computed later,
        // (size - 1) / 2, would wrap for a size of 0. `seen` holds pointers, so it relies on Find
        // giving the same object for the same file.
        if (f && f->size >= minSize && f->size > 0 && seen.insert(f).second)
            out.push_back(f);
    };
    for (const trust::ListedFile& file : list.files) {
        if (unzip::IsArchiveName(file.name)) {
            for (const trust::ListedEntry& e : file.entries)
                consider(e.path);
        } else {
            // A plain file is listed by its served name but looked up by its installed path:
            // data_map.bin becomes data/map.bin. Archive entries are listed by installed path
            // already.
            std::string path = file.name;
            UnderscoreToSlash(path.data());
            consider(path);
        }
    }
    return out;
}

bool SameFile(const trust::FileHash& a, uint64_t size, const trust::Digest& sha256) {
    return a.size == size && a.sha256 == sha256;
}

// Puts the patch at `temp` under its final name without replacing anything.
platform::Status PlacePatch(const std::string& temp, const std::string& final) {
    // link fails when the final name exists, where rename would silently replace it. Both names
    // are in the same folder, so they share a file system as a hard link needs.
    if (link(temp.c_str(), final.c_str()) != 0)
        return platform::Error::FromErrno(errno, "naming the patch " + final);
    unlink(temp.c_str());
    return {};
}

// Temporaries of a run that was killed: under the folder's lock no other run
// has any.
void RemoveStaleTemporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        if (std::string_view(e->d_name).starts_with(kTemporaryPrefix))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

platform::Status SyncFolder(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is saved before close, which may change it.
    if (fd < 0 || fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0)
            close(fd);
        return platform::Error::FromErrno(err, "syncing the folder " + dir);
    }
    close(fd);
    return {};
}

}  // namespace

std::string PatchNameFor(const std::string& path, const trust::Digest& patchSha256) {
    return ServedNameFor(path, patchSha256, ".zst");
}

// Failures go into `problems` and end the run at once; skipped trees and files are only noted. The
// result's serial is filled in only when a new list has been written.
DeltaOutcome PublishDeltas(const std::string& dir, const SecretKey& key, int64_t now,
                           const DeltaPublishOptions& options) {
    DeltaOutcome out;
    auto& problems = out.problems;
    // Gives back a copy of `out` with the problem added, so that each check below can return in
    // one statement.
    auto fail = [&](platform::Error e) {
        problems.push_back(std::move(e));
        return out;
    };
    const auto note = [&](const std::string& line) {
        if (options.note)
            options.note(line);
    };
    if (!IsDeltaLevel(options.level))
        return fail(platform::Error(
            Kind::kBadData, "--level " + std::to_string(options.level) + " is not a zstd level"));
    if (options.versions < 1)
        return fail(platform::Error(Kind::kBadData, "--versions must be at least 1"));
    // Taken before the stale temporaries are removed, as those of a running publisher would match
    // too.
    FolderLock lock(dir);
    if (auto s = lock.Take(dir); !s)
        return fail(std::move(s).error());
    RemoveStaleTemporaries(dir);
    auto publicKey = PublicKeyOf(key);
    if (!publicKey)
        return fail(std::move(publicKey).error());
    auto manifest =
        platform::ReadWholeFile(JoinPath(dir, kManifestName), trust::kMaxSignedListSize);
    if (!manifest)
        return fail(std::move(manifest).error());
    auto present = PresentList(dir, *publicKey, *manifest);
    if (!present)
        return fail(std::move(present).error());
    // Changed in place further down, but only after the loop, so the name checks in the loop see
    // the list as it was signed.
    trust::SignedList& list = *present;
    auto history = LoadHistory(dir);
    if (!history)
        return fail(std::move(history).error());

    const ManifestVersions versions(*manifest);
    auto trees = TreesInWindow(options, versions, note);
    if (!trees)
        return fail(std::move(trees).error());

    const delta::InstalledContents contents(list);
    std::set<std::string> listedBases;  // path key and base SHA-256
    std::set<std::string> tried;        // the same, for this run's bases
    // The NUL keeps the path key and the hash apart within one string.
    for (const trust::ListedDelta& d : list.deltas)
        listedBases.insert(unzip::TargetKey(d.path) + '\0' + trust::ToHex(d.baseSha256));
    std::map<std::string, PublishedFile> published;
    // Declared after the lock, so it is destroyed first and its files are removed before the lock
    // object goes.
    Made made(dir);
    std::vector<trust::ListedDelta> added;

    for (const delta::InstalledFile* target : Candidates(list, contents, options.minSize)) {
        // Kept across the trees, so an archive entry is extracted at most once, and not at all
        // when no tree needs a patch.
        std::string targetFile;  // made on first use
        for (const Tree& tree : *trees) {
            // A launcher at this tree's version does not download the file that brings this
            // target, so a patch would not help it.
            if (!tree.fetched.count(target->source))
                continue;
            const std::string where = target->path + " from " + tree.dir;
            const std::string basePath = platform::ResolveName(target->path, tree.dir);
            struct stat st;
            if (stat(basePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                note(where + ": no copy there; skipped");
                continue;
            }
            auto base = trust::HashFile(basePath);
            if (!base)
                return fail(std::move(base).error());
            if (SameFile(*base, target->size, target->sha256)) {
                note(where + ": unchanged");
                continue;
            }
            const std::string baseKey =
                unzip::TargetKey(target->path) + '\0' + trust::ToHex(base->sha256);
            if (listedBases.count(baseKey)) {
                note(where + ": a delta from this copy is listed already");
                continue;
            }
            // Entered before the patch is tried, so a copy whose patch proves too large is not
            // tried again for another tree.
            if (!tried.insert(baseKey).second)
                continue;  // another tree holds the same copy
            if (targetFile.empty()) {
                if (unzip::IsArchiveName(target->source)) {
                    targetFile = made.Temporary("target");
                    auto got = ExtractInstalledEntry(JoinPath(dir, target->source), target->source,
                                                     target->path, targetFile);
                    if (!got)
                        return fail(std::move(got).error().In(target->source));
                    // An extracted target is checked before any time goes into compression. A file
                    // served as it stands is checked through the hashes that MakeDelta returns.
                    if (!SameFile(*got, target->size, target->sha256))
                        return fail(FolderProblem(target->source + ": " + target->path,
                                                  "not what the signed list says; sign the "
                                                  "folder again first"));
                } else {
                    targetFile = JoinPath(dir, target->source);
                }
            }

            DeltaMakeOptions make;
            make.level = options.level;
            // For 1000 bytes the limit is 499, for 1001 it is 500; twice the limit stays below the
            // size in both cases.
            make.sizeLimit = (target->size - 1) / 2;  // kept only below half the file
            const std::string temp = made.Temporary("zst");
            auto patch = MakeDelta(basePath, targetFile, temp, make);
            if (!patch)
                return fail(std::move(patch).error().In(where));
            if (!patch->withinLimit) {
                note(where + ": a patch would be half the file or more; skipped");
                continue;
            }
            // The copy was hashed once to choose it and again while the patch was made. The list
            // will name the first hash, so the patch must come from the same bytes.
            if (!SameFile(patch->base, base->size, base->sha256))
                return fail(FolderProblem(basePath, "changed while it was read"));
            if (!SameFile(patch->target, target->size, target->sha256))
                return fail(FolderProblem(target->source,
                                          "not what the signed list says; sign the folder "
                                          "again first"));

            // The patch name stays empty at first because it is made from the patch hash, which is
            // already in the struct by then.
            trust::ListedDelta d{target->path,      base->size,         base->sha256,
                                 target->size,      target->sha256,     "",
                                 patch->patch.size, patch->patch.sha256};
            d.patchName = PatchNameFor(target->path, d.patchSha256);
            // The name must be free among the listed files, and the history must not show it in
            // use for other bytes.
            if (list.FindFile(d.patchName))
                return fail(FolderProblem(d.patchName, "a listed file has the patch's name"));
            if (auto reused =
                    ReusedName(d.patchName, d.patchSize, d.patchSha256, history->history, &list))
                return fail(std::move(*reused));
            const std::string final = JoinPath(dir, d.patchName);
            auto existing = trust::HashFile(final);
            // A patch found here is not handed to `made`, so a later failure leaves it in place;
            // this run's temporary copy is removed at the end.
            if (existing) {
                // Served already with these bytes (a run that stopped before its list).
                if (!SameFile(*existing, d.patchSize, d.patchSha256))
                    return fail(FolderProblem(d.patchName, "exists with other contents"));
            } else if (existing.error().code() != ENOENT) {
                return fail(std::move(existing).error());
            } else {
                if (auto s = PlacePatch(temp, final); !s)
                    return fail(std::move(s).error());
                made.Patch(final);
            }
            note(where + ": " + d.patchName + ", " + Megabytes(d.patchSize) + " for " +
                 Megabytes(d.targetSize));
            // Recorded before `d` is moved into `added`, after which its name could no longer be
            // relied on.
            published[d.patchName] = {d.patchSize, d.patchSha256};
            added.push_back(std::move(d));
        }
    }

    out.added = added.size();
    out.listed = list.deltas.size() + added.size();
    // A new expiry alone is enough to go on: the list is then signed again with a higher serial
    // and no new delta.
    if (added.empty() && !options.expires) {
        note("no new delta; " + std::string(trust::kSignedListName) + " left as it was");
        return out;
    }
    // Makes the new names durable before a list that refers to them is written; otherwise a crash
    // could leave the list without its patches.
    if (auto s = SyncFolder(dir); !s)
        return fail(std::move(s).error());
    // The higher of the two is taken, since the history is written before the list and may be
    // ahead. With 12 in the history and 11 in the list, the next serial is 13.
    const uint64_t last = std::max(history->history.lastSerial, list.serial);
    if (last >= trust::kMaxListNumber)
        return fail(FolderProblem(trust::kSignedListName, "the serial cannot go higher"));
    list.serial = last + 1;
    if (options.expires)
        list.expires = *options.expires;
    list.deltas.insert(list.deltas.end(), added.begin(), added.end());
    // emplace leaves existing keys alone; patch names cannot clash with these, as FindFile has
    // ruled that out.
    for (const trust::ListedFile& f : list.files)
        published.emplace(f.name, PublishedFile{f.size, f.sha256});
    // Signed once the serial, expiry and deltas are in place; a change to `list` after this would
    // not be in the written bytes.
    auto signedBytes = SignAndReread(list, key, *publicKey);
    if (!signedBytes)
        return fail(std::move(signedBytes).error());
    // Only a warning: the list is still written with that time.
    if (list.expires <= now)
        out.warnings.push_back("the list expires at " + trust::FormatUtcTime(list.expires) +
                               ", which has passed: launchers will refuse it");
    if (auto s = WriteHistoryThenList(dir, *history, list.serial, published, *signedBytes); !s)
        return fail(std::move(s).error());
    // Must not come before the list is written, or a failed write would leave patches that no list
    // names.
    made.Keep();
    out.serial = list.serial;
    return out;
}

}  // namespace publish
