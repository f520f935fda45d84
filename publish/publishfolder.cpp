/*
 * Holds the steps that publishing runs share when they rewrite a served folder: locking it,
 * loading its history, refusing reused names, reading a signed list back, and storing the result.
 * The order matters. FolderLock::Take comes first, LoadHistory next, ReusedName is asked about the
 * names to be published, and WriteHistoryThen comes last with the FolderHistory loaded earlier.
 * That struct carries the file's text as well as its parsed form, because the new history is the
 * old text with lines added.
 */
#include "publish/publishfolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>

#include "platform/ascii.h"
#include "platform/wholefile.h"
#include "publish/archivescan.h"
#include "publish/listwriter.h"
#include "trust/listcheck.h"
#include "unzip/localname.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

// A history grows by a few lines per signing; this is many years of them.
constexpr uint64_t kHistoryLimit = 256ull << 20;

}  // namespace

// An empty `dir` gives the bare name, relative to the working directory. "/srv" and "/srv/" both
// give "/srv/a.zip" for "a.zip".
std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string ServedNameFor(const std::string& path, const trust::Digest& sha256,
                          const char* suffix) {
    std::string name;
    // Works byte by byte on at most the first 120 bytes, so "ui/a b.txt" becomes "ui_a_b.txt" and
    // a two-byte UTF-8 letter becomes two underscores. Different paths can reduce to the same
    // text; the digest added below tells their contents apart.
    for (char c : path.substr(0, 120)) {
        const bool plain = platform::IsAsciiAlpha(c) || platform::IsAsciiDigit(c) || c == '.' ||
                           c == '-' || c == '_';
        name += plain ? c : '_';
    }
    // Keeps the result from starting with a dot: ".cfg" becomes "_.cfg", and an empty path becomes
    // "_". The longest name is therefore 121 + 1 + 16 = 138 characters plus the suffix.
    if (name.empty() || name.front() == '.')
        name.insert(0, "_");
    return name + "." + trust::ToHex(sha256).substr(0, 16) + suffix;
}

platform::Error FolderProblem(const std::string& where, const std::string& cause) {
    return platform::Error(Kind::kBadData, cause).In(where);
}

// Opening does not lock yet, and a failure shows only as a negative fd_, which Take reports.
// O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the lock
// on.
FolderLock::FolderLock(const std::string& dir)
    : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

// Closing the descriptor gives up the flock. The kernel does the same when the process dies, so no
// stale lock has to be removed by hand.
FolderLock::~FolderLock() {
    if (fd_ >= 0)
        close(fd_);
}

platform::Status FolderLock::Take(const std::string& dir) {
    if (fd_ < 0)
        return platform::Error::FromErrno(errno, "opening the folder " + dir);
    // LOCK_NB makes a second publisher fail at once instead of waiting. Had it waited, it would go
    // on after the first one's changes without the operator knowing of them.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return platform::Error(Kind::kBusy, "another orv-publish is signing it").In(dir);
        return platform::Error::FromErrno(errno, "locking the folder " + dir);
    }
    return {};
}

platform::Expected<std::optional<std::string>> ReadIfPresent(const std::string& path,
                                                             uint64_t limit) {
    auto bytes = platform::ReadWholeFile(path, limit);
    if (!bytes) {
        // Only ENOENT counts as absent. Were a permission or read error taken the same way, an
        // existing history would look empty, and its serials and names would be forgotten.
        if (bytes.error().code() == ENOENT)
            return std::optional<std::string>();
        return std::move(bytes).error();
    }
    return std::optional<std::string>(std::move(*bytes));
}

platform::Expected<FolderHistory> LoadHistory(const std::string& dir) {
    FolderHistory out;
    // Stands when there is no history file, so that the first write puts the header line in front
    // of the new lines.
    out.text = HistoryHeader();
    const std::string path = JoinPath(dir, kHistoryName);
    auto bytes = ReadIfPresent(path, kHistoryLimit);
    if (!bytes)
        return std::move(bytes).error();
    if (*bytes) {
        auto parsed = ParsePublishHistory(**bytes);
        if (!parsed)
            return std::move(parsed).error().In(path);
        out.history = std::move(*parsed);
        out.text = std::move(**bytes);
    }
    return out;
}

// Contents match when both size and SHA-256 do, so signing an unchanged file again passes. If
// a.zip is recorded with 100 bytes and now has 120, it is refused.
std::optional<platform::Error> ReusedName(const std::string& name, uint64_t size,
                                          const trust::Digest& sha256,
                                          const PublishHistory& history,
                                          const trust::SignedList* previous) {
    auto refuse = [&](const char* where, uint64_t oldSize, const trust::Digest& oldSha256) {
        return FolderProblem(name, "published before with other contents (" +
                                       std::to_string(oldSize) + " bytes, SHA-256 " +
                                       trust::ToHex(oldSha256) + ", in " + where +
                                       "); names are never reused, since caches may keep "
                                       "them forever: publish the new contents under a new "
                                       "name, or ship the file in an archive of a new name "
                                       "that installs it");
    };
    if (auto at = history.files.find(name);
        at != history.files.end() && (at->second.size != size || at->second.sha256 != sha256))
        return refuse(kHistoryName, at->second.size, at->second.sha256);
    // The history may lack names the present list serves, for instance after it was lost. So the
    // list's files, delta patches and block files are searched as well, since all three are served
    // under their names.
    if (previous) {
        const trust::ListedFile* old = previous->FindFile(name);
        if (old && (old->size != size || old->sha256 != sha256))
            return refuse(trust::kSignedListName, old->size, old->sha256);
        for (const trust::ListedDelta& d : previous->deltas) {
            if (d.patchName == name && (d.patchSize != size || d.patchSha256 != sha256))
                return refuse(trust::kSignedListName, d.patchSize, d.patchSha256);
        }
        for (const trust::ListedBlocks& b : previous->blocks) {
            if (b.name == name && (b.fileSize != size || b.fileSha256 != sha256))
                return refuse(trust::kSignedListName, b.fileSize, b.fileSha256);
        }
    }
    return std::nullopt;
}

platform::Expected<std::string> SignAndReread(const trust::SignedList& list, const SecretKey& key,
                                              const trust::PublicKey& publicKey) {
    auto signedBytes = SignList(list, key);
    if (!signedBytes)
        return std::move(signedBytes).error();
    // Parsing comes before the signature check, so a list that was written badly is reported with
    // the parser's own reason.
    auto reread = trust::ParseSignedList(*signedBytes);
    if (!reread)
        return std::move(reread).error().In("the list just signed does not read back");
    if (auto verified = trust::VerifyListSignature(*signedBytes, {publicKey}); !verified)
        return std::move(verified).error().In("the list just signed does not read back");
    return signedBytes;
}

platform::Status WriteHistoryThenList(const std::string& dir, const FolderHistory& history,
                                      uint64_t serial,
                                      const std::map<std::string, PublishedFile>& published,
                                      const std::string& signedList) {
    // HistoryLinesFor writes the "serial" keyword, so this is for the served list alone. A
    // pre-load list goes to WriteHistoryThen directly with lines of its own.
    return WriteHistoryThen(dir, history, HistoryLinesFor(history.history, serial, published),
                            trust::kSignedListName, signedList);
}

platform::Status WriteHistoryThen(const std::string& dir, const FolderHistory& history,
                                  const std::string& historyLines, const std::string& listName,
                                  const std::string& signedList) {
    // The whole file is replaced by the text loaded earlier plus the new lines, so the lock must
    // be held since LoadHistory, or lines added in between would be lost. If the list write below
    // fails, the serial is used up: with 7 recorded but not served, the next signing takes 8.
    if (auto s = platform::ReplaceFile(JoinPath(dir, kHistoryName), history.text + historyLines);
        !s)
        return s;
    return platform::ReplaceFile(JoinPath(dir, listName), signedList);
}

}  // namespace publish
