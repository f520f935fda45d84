/*
 * Signs one folder of update files. It reads the manifest, hashes each file the manifest names and
 * scans the archives among them, compares the results with the publish history and the present
 * signed list, and writes a new list under the next serial. The folder lock is taken before
 * anything is read and held until the signing returns. Failures are gathered in the outcome, and
 * the history and the list are written only when there are none. The history is replaced before
 * the list, and that order must stay.
 */
#include "update/publishset.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "update/archivescan.h"
#include "update/listcheck.h"
#include "update/listtext.h"
#include "update/manifestnames.h"
#include "update/publishhistory.h"
#include "update/trustfile.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

// A history grows by a few lines per signing; this is many years of them.
constexpr uint64_t kHistoryLimit = 256ull << 20;

// An empty folder name gives the bare file name, so the path is relative to the current directory.
// "a" and "a/" with "b" both give "a/b".
std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

platform::Error Problem(const std::string& where, const std::string& cause) {
    return platform::Error(Kind::kBadData, cause).In(where);
}

// A file the manifest names, as it lies in the folder.
platform::Expected<ListedFile> ReadServedFile(const std::string& dir, const std::string& name) {
    // This first look is the baseline for the comparison at the end, so it has to come before the
    // hashing. stat follows symbolic links, so a link to a regular file is accepted.
    const std::string path = Join(dir, name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Problem(name, std::string("named in ") + kManifestName + " but missing");
        return platform::Error::FromErrno(errno, "looking at " + path).In(name);
    }
    if (!S_ISREG(st.st_mode))
        return Problem(name, "not a regular file");
    auto hash = HashFile(path);
    if (!hash)
        return std::move(hash).error().In(name);
    // The size is the one counted while hashing, not the one from stat. The check at the end
    // compares the two.
    ListedFile file{name, hash->size, hash->sha256, {}};
    // Only archives get entries; for a plain file the list of entries stays empty.
    if (IsArchiveName(name)) {
        auto entries = ScanArchive(path, name);
        if (!entries)
            return std::move(entries).error().In(name + ": the launcher would refuse this archive");
        file.entries = std::move(*entries);
    }
    // Hashed and unpacked must be the same bytes: a copy still landing (an upload,
    // an rsync) would give a list whose file and entries disagree.
    struct stat now;
    // Inode and device reveal a file swapped by a rename, size and time one written in place. The
    // last term ties the hashed bytes to the first look: with 1000 bytes in stat and 1200 hashed,
    // the file is refused.
    if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
        now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || static_cast<uint64_t>(st.st_size) != file.size)
        return Problem(name, "changed while it was read; sign again once it is complete");
    return file;
}

// Held while signing: two signings of one folder would race for the serial and
// the history. The folder itself is locked, so that no file is added to it.
class FolderLock {
  public:
    // A constructor cannot return an error, so a failed open leaves fd_ negative for Take() to
    // report. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and, with
    // it, the lock.
    explicit FolderLock(const std::string& dir)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~FolderLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time and end the lock early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Must be called straight after construction: when the open failed, errno is still the one it
    // set, and any call in between could overwrite it.
    platform::Status Take(const std::string& dir) {
        if (fd_ < 0)
            return platform::Error::FromErrno(errno, "opening the folder " + dir);
        // LOCK_NB makes a second signing fail at once with kBusy instead of waiting for the first.
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return platform::Error(Kind::kBusy, "another orv-publish is signing it").In(dir);
            return platform::Error::FromErrno(errno, "locking the folder " + dir);
        }
        return {};
    }

  private:
    int fd_;
};

// A name published before (in the history or the present list) with other bytes.
void CheckNotReused(const ListedFile& file, const PublishHistory& history,
                    const SignedList* previous, std::vector<platform::Error>& problems) {
    auto refuse = [&](const char* where, uint64_t size, const Digest& sha256) {
        problems.push_back(
            Problem(file.name, "published before with other contents (" + std::to_string(size) +
                                   " bytes, SHA-256 " + ToHex(sha256) + ", in " + where +
                                   "); names are never reused, since caches may keep them forever: "
                                   "publish the new contents under a new name"));
    };
    // The same size and hash pass, so an unchanged file can be signed again under its name. The
    // history is asked first, and a mismatch there returns, so a file is reported once even if the
    // present list disagrees too.
    if (auto at = history.files.find(file.name);
        at != history.files.end() &&
        (at->second.size != file.size || at->second.sha256 != file.sha256)) {
        refuse(kHistoryName, at->second.size, at->second.sha256);
        return;
    }
    // Covers names the history does not hold, for example when the folder has a signed list but no
    // history file.
    if (previous) {
        const ListedFile* old = previous->FindFile(file.name);
        if (old && (old->size != file.size || old->sha256 != file.sha256))
            refuse(kSignedListName, old->size, old->sha256);
    }
}

// Present file, or nullopt when it does not exist.
platform::Expected<std::optional<std::string>> ReadIfPresent(const std::string& path,
                                                             uint64_t limit) {
    // Only ENOENT counts as absent. Any other failure stays an error, or an unreadable history
    // would look like a folder never signed before.
    auto bytes = ReadFileBytes(path, limit);
    if (!bytes) {
        if (bytes.error().code() == ENOENT)
            return std::optional<std::string>();
        return std::move(bytes).error();
    }
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

SignOutcome SignServedSet(const std::string& dir, const SecretKey& key, int64_t now,
                          int64_t expires) {
    SignOutcome out;
    auto& problems = out.problems;
    FolderLock lock(dir);
    if (auto s = lock.Take(dir); !s) {
        problems.push_back(std::move(s).error());
        return out;
    }
    auto publicKey = PublicKeyOf(key);
    if (!publicKey) {
        problems.push_back(std::move(publicKey).error());
        return out;
    }

    auto manifest = ReadFileBytes(Join(dir, kManifestName), kMaxSignedListSize);
    if (!manifest) {
        problems.push_back(std::move(manifest).error());
        return out;
    }
    auto names = ManifestFileNames(*manifest);
    if (!names) {
        problems.push_back(std::move(names).error());
        return out;
    }

    PublishHistory history;
    // The text to be written back: the bare header for a folder without a history, otherwise the
    // present file's text, to which this signing's lines are appended.
    std::string historyText = HistoryHeader();
    const std::string historyPath = Join(dir, kHistoryName);
    auto historyBytes = ReadIfPresent(historyPath, kHistoryLimit);
    if (!historyBytes) {
        problems.push_back(std::move(historyBytes).error());
        return out;
    }
    if (*historyBytes) {
        auto parsed = ParsePublishHistory(**historyBytes);
        if (!parsed) {
            problems.push_back(std::move(parsed).error().In(historyPath));
            return out;
        }
        history = std::move(*parsed);
        historyText = std::move(**historyBytes);
    }

    // The present list's serial is the floor: launchers refuse anything lower.
    std::optional<SignedList> previous;
    const std::string listPath = Join(dir, kSignedListName);
    auto listBytes = ReadIfPresent(listPath, kMaxSignedListSize);
    if (!listBytes) {
        problems.push_back(std::move(listBytes).error());
        return out;
    }
    if (*listBytes) {
        auto parsed = ParseSignedList(**listBytes);
        if (!parsed) {
            problems.push_back(std::move(parsed).error().In(
                listPath +
                " (its serial is unknown, and launchers refuse a lower one; "
                "remove it only if no launcher has seen it)"));
            return out;
        }
        previous = std::move(*parsed);
    }
    // The higher of the two counts, and no list counts as 0: with 7 in the history and 5 in the
    // list, the new serial is 8. The limit is checked before adding 1, so the new serial never
    // exceeds kMaxListNumber.
    const uint64_t last = std::max(history.lastSerial, previous ? previous->serial : 0);
    if (last >= kMaxListNumber) {
        problems.push_back(Problem(listPath, "the serial cannot go higher"));
        return out;
    }

    SignedList list;
    list.serial = last + 1;
    list.expires = expires;
    // Size and hash come from the same bytes in memory that gave the file names, so they agree
    // even if the manifest on disk changes meanwhile.
    list.manifestSize = manifest->size();
    auto manifestHash = HashBytes(*manifest);
    if (!manifestHash) {
        problems.push_back(std::move(manifestHash).error());
        return out;
    }
    list.manifestSha256 = *manifestHash;
    std::map<std::string, PublishedFile> published;
    for (const std::string& name : *names) {
        auto file = ReadServedFile(dir, name);
        if (!file) {
            problems.push_back(std::move(file).error());
            // Goes on with the next name, so that one run reports all the files that need
            // attention.
            continue;
        }
        CheckNotReused(*file, history, previous ? &*previous : nullptr, problems);
        published[name] = {file->size, file->sha256};
        out.entries += file->entries.size();
        list.files.push_back(std::move(*file));
    }
    // Nothing has been written up to here, so a refused set leaves the history and the present
    // list as they were.
    if (!problems.empty())
        return out;

    auto signedBytes = SignList(list, key);
    if (!signedBytes) {
        problems.push_back(std::move(signedBytes).error());
        return out;
    }
    // What launchers will read back: a writer fault must not reach them.
    auto reread = ParseSignedList(*signedBytes);
    // Checked against the signing key's own public half alone, which shows that the signature fits
    // the bytes but not that launchers trust this key.
    auto verified = VerifyListSignature(*signedBytes, {*publicKey});
    if (!reread || !verified) {
        problems.push_back(reread ? std::move(verified).error() : std::move(reread).error());
        problems.back().In("the list just signed does not read back");
        return out;
    }

    if (expires <= now)
        out.warnings.push_back("the list expires at " + FormatUtcTime(expires) +
                               ", which has passed: launchers will refuse it");
    // The history first: a name recorded but never served only narrows what may be
    // published later, while a list served without its history could let a name
    // come back with other contents.
    historyText += HistoryLinesFor(history, list.serial, published);
    if (auto s = ReplaceFile(historyPath, historyText); !s) {
        problems.push_back(std::move(s).error());
        return out;
    }
    // If this fails, the longer history is already in place and the next run starts from it, while
    // the old list stays the present one.
    if (auto s = ReplaceFile(listPath, *signedBytes); !s) {
        problems.push_back(std::move(s).error());
        return out;
    }
    // Serial and file count are filled in only after both files are written. The entry count grows
    // during the loop, so it can be non-zero in a failed outcome.
    out.serial = list.serial;
    out.files = list.files.size();
    return out;
}

}  // namespace trust
