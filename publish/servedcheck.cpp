// CheckServedSet: a served folder checked the way a launcher trusting the given
// keys would check what it downloads, and each archive's entries besides.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <unordered_set>

#include "delta/delta.h"
#include "delta/deltalist.h"
#include "manifest/manifestline.h"
#include "platform/wholefile.h"
#include "publish/archivescan.h"
#include "publish/manifestnames.h"
#include "publish/publishset.h"
#include "trust/listcheck.h"
#include "trust/preloadlist.h"
#include "unzip/localname.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

// An empty `dir` gives the bare name, relative to the working directory; "a" and "a/" both turn
// "b" into "a/b".
std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

platform::Error Problem(const std::string& where, const std::string& cause) {
    return platform::Error(Kind::kBadData, cause).In(where);
}

// Compares the two lists as sets first and as sequences last. Order is reported only when both set
// passes found nothing, since one absent name would shift all that follow. For names a, b listed
// as b, a the set passes are silent and the last test reports it; a name given twice on one side
// and once on the other is caught there too.
void CheckNames(const trust::SignedList& list, const std::vector<std::string>& names,
                std::vector<platform::Error>& problems) {
    // `problems` may already hold what earlier checks found, so only growth from here on counts.
    const size_t before = problems.size();
    std::unordered_set<std::string> inManifest(names.begin(), names.end());
    std::vector<std::string> listed;
    for (const trust::ListedFile& f : list.files) {
        listed.push_back(f.name);
        if (!inManifest.count(f.name))
            problems.push_back(
                Problem(f.name, std::string("listed but not named in ") + kManifestName));
    }
    std::unordered_set<std::string> inList(listed.begin(), listed.end());
    for (const std::string& n : names) {
        if (!inList.count(n))
            problems.push_back(Problem(
                n, std::string("named in ") + kManifestName + " but not in the signed list"));
    }
    if (problems.size() == before && listed != names)
        problems.push_back(
            Problem(trust::kSignedListName, "files are not listed in manifest order"));
}

// Crosses off listed entries by path as the archive's own turn up; what is left over was listed
// but is not installed. As a match is erased, a path found a second time would be reported as not
// listed.
void CheckEntries(const trust::ListedFile& file, const std::vector<trust::ListedEntry>& found,
                  std::vector<platform::Error>& problems) {
    std::map<std::string, const trust::ListedEntry*> listed;
    for (const trust::ListedEntry& e : file.entries)
        listed[e.path] = &e;
    for (const trust::ListedEntry& e : found) {
        const std::string where = file.name + ": " + e.path;
        auto at = listed.find(e.path);
        if (at == listed.end()) {
            problems.push_back(Problem(where, "installed by the archive but not listed"));
            continue;
        }
        const trust::ListedEntry& want = *at->second;
        // `want` refers to the entry in `file.entries`, not to the map's node, so it outlives this
        // erase.
        listed.erase(at);
        // Different sizes imply different hashes: the `else` keeps it to one problem per entry.
        if (e.size != want.size)
            problems.push_back(Problem(
                where, std::to_string(e.size) + " bytes, listed " + std::to_string(want.size)));
        else if (e.sha256 != want.sha256)
            problems.push_back(Problem(where, "its SHA-256 differs from the listed one"));
    }
    for (const auto& [path, e] : listed)
        problems.push_back(
            Problem(file.name + ": " + path, "listed but the archive does not install it"));
}

// Block hashes found by hashing the set's files and entries, by their contents.
using FoundBlocks = std::map<std::string, std::vector<trust::Digest>>;

// Names contents, not a file: the same bytes served as a file and held in an archive under another
// path share one key. Contents of 5 bytes give "5 " and then the digest in hex.
std::string ContentsKey(uint64_t size, const trust::Digest& sha256) {
    return std::to_string(size) + " " + trust::ToHex(sha256);
}

// The block size the list hashes contents of `size` bytes by; 0 when it does not.
uint64_t ListedBlockSize(const trust::SignedList& list, uint64_t size) {
    // Goes by size alone, because it is asked before the contents have been hashed; the first line
    // of that size decides. This only picks the block size to hash with: CheckBlocks looks the
    // result up by size and SHA-256.
    for (const trust::ListedBlocks& b : list.blocks) {
        if (b.size == size)
            return b.blockSize;
    }
    return 0;
}

// Checks one listed file against the disk and leaves its block hashes, and those of its archive
// entries, in `found` for CheckBlocks. The whole-file hash and the block hashes come from a single
// read, through the callback; an archive is then opened again by ScanArchive.
void CheckFile(const std::string& dir, const trust::SignedList& list, const trust::ListedFile& file,
               FoundBlocks& found, std::vector<platform::Error>& problems) {
    const std::string path = Join(dir, file.name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problems.push_back(Problem(file.name, "missing (or not a regular file)"));
        return;
    }
    const uint64_t blockSize = ListedBlockSize(list, static_cast<uint64_t>(st.st_size));
    trust::BlockHasher blocks(blockSize);
    auto hash =
        trust::HashFile(path, [&](const uint8_t* data, size_t size) { blocks.Add(data, size); });
    if (!hash) {
        problems.push_back(std::move(hash).error().In(file.name));
        return;
    }
    // The key is made from the bytes read, not from the listed values. A file that was altered on
    // disk therefore lands under another key, and a block file listed for the right contents does
    // not find it. With a block size of 0 the result is dropped.
    if (auto hashes = blocks.Finish(); blockSize && hashes)
        found[ContentsKey(hash->size, hash->sha256)] = std::move(*hashes);
    // A mismatch does not return: the archive scan below still runs, so one check also tells which
    // entries differ.
    if (hash->size != file.size)
        problems.push_back(Problem(
            file.name, std::to_string(hash->size) + " bytes, listed " + std::to_string(file.size)));
    else if (hash->sha256 != file.sha256)
        problems.push_back(Problem(file.name, "its SHA-256 differs from the listed one"));

    if (!unzip::IsArchiveName(file.name)) {
        if (!file.entries.empty())
            problems.push_back(Problem(file.name,
                                       "entries are listed for a file that is no "
                                       "archive"));
        return;
    }
    auto entries =
        ScanArchive(path, file.name, [&](uint64_t size) { return ListedBlockSize(list, size); });
    if (!entries) {
        problems.push_back(
            std::move(entries).error().In(file.name + ": the launcher would refuse this archive"));
        return;
    }
    std::vector<trust::ListedEntry> listed;
    for (ScannedEntry& e : *entries) {
        // `e.blockSize` is what the callback above chose for the entry's size, 0 when the list has
        // no block hashes for that size. The hashes can be moved out, as only `e.listed` is used
        // afterwards.
        if (e.blockSize)
            found[ContentsKey(e.listed.size, e.listed.sha256)] = std::move(e.blocks);
        listed.push_back(e.listed);
    }
    CheckEntries(file, listed, problems);
}

// The block file as a launcher would take it (its listed size and SHA-256), holding
// the hashes of the blocks of the contents it is listed for.
void CheckBlocks(const std::string& dir, const trust::ListedBlocks& b, const FoundBlocks& found,
                 std::vector<platform::Error>& problems) {
    auto bytes = platform::ReadWholeFile(Join(dir, b.name), trust::kMaxBlockFileSize);
    if (!bytes) {
        problems.push_back(std::move(bytes).error().In(b.name));
        return;
    }
    auto hashes = trust::ReadBlockFile(*bytes, b);
    if (!hashes) {
        problems.push_back(std::move(hashes).error().In(b.name));
        return;
    }
    // Relies on CheckFile having run for the listed files. A miss also arises when the contents
    // were listed correctly but the file on disk has changed or could not be read.
    auto at = found.find(ContentsKey(b.size, b.sha256));
    if (at == found.end())
        problems.push_back(Problem(b.name,
                                   "block hashes of contents that no listed file or "
                                   "entry has"));
    else if (at->second != *hashes)
        problems.push_back(Problem(b.name,
                                   "its block hashes are not those of the contents it is "
                                   "listed for"));
}

// The patch as a launcher would take it: its listed size and SHA-256, and a frame
// header the launcher's decoder accepts for this delta. Whether it rebuilds the
// target cannot be known here: that needs the base, which only installations have.
void CheckDelta(const std::string& dir, const delta::InstalledContents& contents,
                const trust::ListedDelta& d, std::vector<platform::Error>& problems) {
    // No return here: a delta with the wrong target still has its patch file checked. From the
    // stat on, a failed step ends the check, because the next one presumes the patch is intact.
    if (auto s = delta::CheckDeltaTarget(contents, d); !s)
        problems.push_back(std::move(s).error());
    const std::string where = d.patchName + " (the delta for " + d.path + ")";
    const std::string path = Join(dir, d.patchName);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problems.push_back(Problem(where, "missing (or not a regular file)"));
        return;
    }
    auto hash = trust::HashFile(path);
    if (!hash) {
        problems.push_back(std::move(hash).error().In(where));
        return;
    }
    if (hash->size != d.patchSize) {
        problems.push_back(Problem(
            where, std::to_string(hash->size) + " bytes, listed " + std::to_string(d.patchSize)));
        return;
    }
    if (hash->sha256 != d.patchSha256) {
        problems.push_back(Problem(where, "its SHA-256 differs from the listed one"));
        return;
    }
    // Worked out from the listed sizes alone, so no base file is needed; it is empty when they are
    // beyond what a patch can cover.
    const auto windowLog = delta::DeltaWindowLog(d.baseSize, d.targetSize);
    if (!windowLog) {
        problems.push_back(Problem(where, "its files are too large for a patch"));
        return;
    }
    std::string head(delta::kDeltaHeaderMax, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only the start of the patch is read, since the header is all that is checked. A failed open
    // skips pread and leaves its own errno to be reported.
    const ssize_t n = fd < 0 ? -1 : pread(fd, head.data(), head.size(), 0);
    // Taken before close, which may change errno.
    const int err = errno;
    if (fd >= 0)
        close(fd);
    if (n < 0) {
        problems.push_back(platform::Error::FromErrno(err, "reading " + path).In(where));
        return;
    }
    // Negative results have returned by now, so the cast is sound. A patch shorter than
    // kDeltaHeaderMax must not pass its zero padding off as header bytes.
    head.resize(static_cast<size_t>(n));
    if (auto s = delta::CheckDeltaHeader(head, d.targetSize, *windowLog); !s)
        problems.push_back(std::move(s).error().In(where + ": launchers would refuse it"));
}

}  // namespace

// Collects problems instead of stopping at the first. Only an update1.sig that cannot be read or
// parsed ends the check early, because the rest works from the parsed list; `info` is left
// untouched in those two cases.
std::vector<platform::Error> CheckServedSet(const std::string& dir,
                                            const std::vector<trust::PublicKey>& keys, int64_t now,
                                            ServedListInfo* info) {
    std::vector<platform::Error> problems;
    auto bytes =
        platform::ReadWholeFile(Join(dir, trust::kSignedListName), trust::kMaxSignedListSize);
    if (!bytes) {
        problems.push_back(std::move(bytes).error());
        return problems;
    }
    // A new installation has seen no certificate: any serial passes.
    auto signer = trust::VerifyListSigner(*bytes, keys, now, {}, nullptr);
    // A list with a bad signature is still parsed and compared with the folder, so that one run
    // reports everything; `info->signer` is then not set.
    if (!signer)
        problems.push_back(std::move(signer).error());
    auto list = trust::ParseSignedList(*bytes);
    if (!list) {
        problems.push_back(std::move(list).error().In(trust::kSignedListName));
        return problems;
    }
    if (info) {
        info->serial = list->serial;
        info->expires = list->expires;
        info->certificate = list->certificate;
        if (signer)
            info->signer = signer->key;
    }
    if (auto s = trust::CheckListExpiry(*list, now); !s)
        problems.push_back(std::move(s).error());

    // Read under the same size cap as the list, which carries the manifest's bytes.
    auto manifest = platform::ReadWholeFile(Join(dir, kManifestName), trust::kMaxSignedListSize);
    if (!manifest) {
        problems.push_back(std::move(manifest).error());
    } else {
        if (auto s = trust::CheckListManifest(*list, *manifest); !s)
            problems.push_back(std::move(s).error());
        // Done even when the manifest's bytes differ from the listed ones: the names then show
        // which files the difference concerns.
        auto names = ManifestFileNames(*manifest);
        if (!names)
            problems.push_back(std::move(names).error());
        else
            CheckNames(*list, *names, problems);
    }
    FoundBlocks found;
    // Files come before block files: CheckFile fills `found` and CheckBlocks reads it. In the
    // other order a sound block file would be reported as hashes of contents that nothing has.
    for (const trust::ListedFile& file : list->files)
        CheckFile(dir, *list, file, found, problems);
    for (const trust::ListedBlocks& b : list->blocks)
        CheckBlocks(dir, b, found, problems);
    // Built from the list, not from the disk, and shared by the deltas checked below.
    const delta::InstalledContents contents(*list);
    for (const trust::ListedDelta& d : list->deltas)
        CheckDelta(dir, contents, d, problems);
    return problems;
}

std::vector<platform::Error> CheckServedPreload(const std::string& dir,
                                                const std::vector<trust::PublicKey>& keys,
                                                int64_t now, ServedPreloadInfo* info) {
    std::vector<platform::Error> problems;
    const std::string path = Join(dir, trust::kPreloadListName);
    auto bytes = platform::ReadWholeFile(path, trust::kMaxSignedListSize);
    if (!bytes) {
        // A folder without the file is in order and gives an empty result; any other failure, such
        // as EACCES, is a problem. Either way `info->present` is not set.
        if (bytes.error().code() != ENOENT)
            problems.push_back(std::move(bytes).error());
        return problems;
    }
    // Set before parsing, so a damaged list still counts as present while the other fields keep
    // their values.
    if (info)
        info->present = true;
    // As in CheckServedSet, a refused signer does not stop the remaining checks.
    if (auto signer = trust::VerifyListSigner(*bytes, keys, now, {}, nullptr); !signer)
        problems.push_back(std::move(signer).error().In(trust::kPreloadListName));
    auto preload = trust::ParsePreloadList(*bytes);
    if (!preload) {
        problems.push_back(std::move(preload).error().In(trust::kPreloadListName));
        return problems;
    }
    if (info) {
        info->serial = preload->list.serial;
        info->version = preload->version;
        info->expires = preload->list.expires;
    }
    if (auto s = trust::CheckListExpiry(preload->list, now); !s)
        problems.push_back(std::move(s).error().In(trust::kPreloadListName));
    // An update1.htm that cannot be read only skips this comparison; reporting it is left to
    // CheckServedSet.
    if (auto manifest =
            platform::ReadWholeFile(Join(dir, kManifestName), trust::kMaxSignedListSize)) {
        // Served already: launchers at that version fetch nothing from the list.
        const int served = ManifestNewestVersion(*manifest);
        // ScaledVersion brings the written version to the scale `served` is on. Equal counts as
        // served: 120 against 120 is stale, while 121 against 120 still has something to bring.
        // The message gives the list's version as written.
        if (manifest::ScaledVersion(preload->version) <= served)
            problems.push_back(Problem(trust::kPreloadListName,
                                       "its version " + std::to_string(preload->version) +
                                           " is served already (" + kManifestName + " brings " +
                                           std::to_string(served) + "): remove it"));
    }
    FoundBlocks found;  // a pre-load list names no block files
    // CheckFile wants a map to fill, but without `blocks` lines ListedBlockSize returns 0 and
    // nothing is stored in it.
    for (const trust::ListedFile& file : preload->list.files)
        CheckFile(dir, preload->list, file, found, problems);
    return problems;
}

}  // namespace publish
