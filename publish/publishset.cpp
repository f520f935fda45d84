/*
 * Builds and signs the list of the set a folder serves now. SignServedSet locks the folder, reads
 * the manifest, the history and the present list, and settles the serial and the signer before it
 * looks at the patch files. Files, deltas, mirrors and block lines are then put into one list in
 * memory, partly carried over from the present list. Once that list is signed and read back, the
 * block files, the history and the list are written in this order, so a refusal before that point
 * leaves the folder as it was.
 */
#include "publish/publishset.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "delta/deltalist.h"
#include "platform/wholefile.h"
#include "publish/archivescan.h"
#include "publish/manifestnames.h"
#include "publish/publishfolder.h"
#include "publish/publishhistory.h"
#include "publish/servedfile.h"
#include "publish/signingcheck.h"
#include "trust/listcheck.h"
#include "trust/listtext.h"
#include "unzip/localname.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

// The deltas of the list being replaced that still hold: their target is what the
// new list installs at their path and their patch is in the folder as listed. A
// signing to push the expiry on keeps them; a new version of a file drops them.
std::vector<trust::ListedDelta> DeltasThatStillHold(const std::string& dir,
                                                    const trust::SignedList& previous,
                                                    const trust::SignedList& list,
                                                    std::vector<std::string>& warnings) {
    // `contents` is built from the new list's files, so the caller must have filled these in
    // first.
    std::vector<trust::ListedDelta> kept;
    const delta::InstalledContents contents(list);
    for (const trust::ListedDelta& d : previous.deltas) {
        // Dropped without a warning, as this is what normally happens when a file gets a new
        // version.
        if (!delta::CheckDeltaTarget(contents, d))
            continue;
        // One name cannot serve two contents, and the listed file takes precedence over the patch.
        if (list.FindFile(d.patchName)) {
            warnings.push_back("the patch " + d.patchName +
                               " now has the name of a listed file; its delta is dropped");
            continue;
        }
        // The patch is hashed again rather than taken on the old list's word, since the file may
        // have been removed or altered since. A failed read drops the delta too; it does not stop
        // the signing.
        auto hash = trust::HashFile(JoinPath(dir, d.patchName));
        if (!hash || hash->size != d.patchSize || hash->sha256 != d.patchSha256) {
            warnings.push_back("the patch " + d.patchName +
                               " is missing or changed; its delta is dropped");
            continue;
        }
        kept.push_back(d);
    }
    return kept;
}

platform::Status CheckMirrors(const std::vector<std::string>& mirrors) {
    if (mirrors.size() > trust::kMaxMirrors)
        return platform::Error(Kind::kBadData, std::to_string(mirrors.size()) +
                                                   " mirrors; a list names at most " +
                                                   std::to_string(trust::kMaxMirrors));
    // An empty set of mirrors passes. Each URL is compared with the ones before it as exact text,
    // so two that differ in letter case count as different.
    for (size_t i = 0; i < mirrors.size(); ++i) {
        if (!trust::IsAcceptableMirrorUrl(mirrors[i]))
            return platform::Error(Kind::kBadData,
                                   "the mirror " + mirrors[i] +
                                       " is not an http:// or https:// base URL ending in '/' "
                                       "without credentials, query, fragment or spaces");
        for (size_t j = 0; j < i; ++j) {
            if (mirrors[j] == mirrors[i])
                return platform::Error(Kind::kBadData,
                                       "the mirror " + mirrors[i] + " is given twice");
        }
    }
    return {};
}

}  // namespace

SignOutcome SignServedSet(const std::string& dir, const SecretKey& key, int64_t now,
                          int64_t expires) {
    return SignServedSet(dir, key, now, expires, SignOptions{});
}

SignOutcome SignServedSet(const std::string& dir, const SecretKey& key, int64_t now,
                          int64_t expires, const SignOptions& options) {
    SignOutcome out;
    auto& problems = out.problems;
    // Needs nothing from the folder, so wrong mirrors are refused before the lock is taken.
    if (options.mirrors) {
        if (auto s = CheckMirrors(*options.mirrors); !s) {
            problems.push_back(std::move(s).error());
            return out;
        }
    }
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
    // Collects the lifetime, certificate and signer problems, so they are reported together
    // further down. Failures to read or parse something return at once instead.
    SigningChecks checks;
    CheckListLifetime(now, expires, checks);
    if (options.certificate)
        CheckCertificateForSigning(*options.certificate, *publicKey, now, expires, checks);

    // Read once: the names, the size, the hash and the embedded copy below all come from this
    // buffer, so they agree even if the file changes during the run.
    auto manifest =
        platform::ReadWholeFile(JoinPath(dir, kManifestName), trust::kMaxSignedListSize);
    if (!manifest) {
        problems.push_back(std::move(manifest).error());
        return out;
    }
    auto names = ManifestFileNames(*manifest);
    if (!names) {
        problems.push_back(std::move(names).error());
        return out;
    }

    auto history = LoadHistory(dir);
    if (!history) {
        problems.push_back(std::move(history).error());
        return out;
    }

    // The present list's serial is the floor: launchers refuse anything lower.
    std::optional<trust::SignedList> previous;
    const std::string listPath = JoinPath(dir, trust::kSignedListName);
    auto listBytes = ReadIfPresent(listPath, trust::kMaxSignedListSize);
    if (!listBytes) {
        problems.push_back(std::move(listBytes).error());
        return out;
    }
    // Without a present list the signer check is skipped, and there are no deltas or mirrors to
    // carry over.
    if (*listBytes) {
        auto parsed = trust::ParseSignedList(**listBytes);
        if (!parsed) {
            problems.push_back(std::move(parsed).error().In(
                listPath +
                " (its serial is unknown, and launchers refuse a lower one; "
                "remove it only if no launcher has seen it)"));
            return out;
        }
        previous = std::move(*parsed);
        CheckSignerChange(**listBytes, *previous, *publicKey, options.certificate, options.newKey,
                          checks);
    }
    out.warnings = std::move(checks.warnings);
    // WarnUnderscoreNames adds to `checks` later, and its warnings are then appended to `out`. The
    // moved-from vector is emptied first, so that earlier ones cannot show up again.
    checks.warnings.clear();
    if (!checks.problems.empty()) {
        problems = std::move(checks.problems);
        return out;
    }
    // The history is ahead when an earlier run recorded its serial but could not write the list.
    // With 12 in the history and 10 in the list, this signing gets 13.
    const uint64_t last = std::max(history->history.lastSerial, previous ? previous->serial : 0);
    // Refusing at the limit itself keeps `last + 1` from going above kMaxListNumber.
    if (last >= trust::kMaxListNumber) {
        problems.push_back(FolderProblem(listPath, "the serial cannot go higher"));
        return out;
    }

    trust::SignedList list;
    list.serial = last + 1;
    list.expires = expires;
    list.manifestSize = manifest->size();
    auto manifestHash = trust::HashBytes(*manifest);
    if (!manifestHash) {
        problems.push_back(std::move(manifestHash).error());
        return out;
    }
    list.manifestSha256 = *manifestHash;
    // Launchers that know the line take the manifest from the list alone.
    list.manifestBytes = *manifest;
    list.certificate = options.certificate;
    // Checked before the loop below, so a bad block size is refused before the patch files are
    // read. When `from` is zero the size is not looked at.
    if (options.blocks.from != 0 && !trust::IsAcceptableBlockSize(options.blocks.blockSize)) {
        problems.push_back(platform::Error(
            Kind::kBadData, "a block size of " + std::to_string(options.blocks.blockSize) +
                                " bytes; launchers take " + std::to_string(trust::kMinBlockSize) +
                                " to " + std::to_string(trust::kMaxBlockSize)));
        return out;
    }
    std::map<std::string, PublishedFile> published;
    BlockFiles blocks;
    // Goes on after a bad file to report the problems of the whole set together. `blocks` is
    // handed to ReadServedFile for each name, so its lines are complete only after the loop.
    for (const std::string& name : *names) {
        auto file = ReadServedFile(dir, name, kManifestName, options.blocks, &blocks);
        if (!file) {
            problems.push_back(std::move(file).error());
            continue;
        }
        if (auto reused = ReusedName(file->name, file->size, file->sha256, history->history,
                                     previous ? &*previous : nullptr))
            problems.push_back(std::move(*reused));
        published[name] = {file->size, file->sha256};
        out.entries += file->entries.size();
        list.files.push_back(std::move(*file));
    }
    // The list lacks the files that failed, so it must not be taken further.
    if (!problems.empty())
        return out;
    WarnUnderscoreNames(*names, checks);
    for (std::string& w : checks.warnings)
        out.warnings.push_back(std::move(w));
    // Has to follow the loop above, because a delta is kept or dropped by what the new list
    // installs.
    if (previous)
        list.deltas = DeltasThatStillHold(dir, *previous, list, out.warnings);
    // Mirrors left unset keep those of the present list, while a given but empty set removes them.
    if (options.mirrors)
        list.mirrors = *options.mirrors;
    else if (previous)
        list.mirrors = previous->mirrors;
    list.blocks = blocks.lines();
    // Block files are served under names of their own, so they get the same reuse check as
    // patches. Adding them to `published` puts them in the history, where later signings find
    // them.
    for (const trust::ListedBlocks& b : list.blocks) {
        if (list.FindFile(b.name)) {
            problems.push_back(FolderProblem(b.name, "a listed file has the block file's name"));
            return out;
        }
        if (auto reused = ReusedName(b.name, b.fileSize, b.fileSha256, history->history,
                                     previous ? &*previous : nullptr)) {
            problems.push_back(std::move(*reused));
            return out;
        }
        published[b.name] = {b.fileSize, b.fileSha256};
    }

    // The list must be complete here: a field set after this would be missing from the signed
    // bytes.
    auto signedBytes = SignAndReread(list, key, *publicKey);
    if (!signedBytes) {
        problems.push_back(std::move(signedBytes).error());
        return out;
    }
    // Served before the list that names them, as patch files are.
    if (auto s = blocks.Write(dir); !s) {
        problems.push_back(std::move(s).error());
        return out;
    }
    // If this fails, the block files just written may stay in the folder without a new list that
    // names them.
    if (auto s = WriteHistoryThenList(dir, *history, list.serial, published, *signedBytes); !s) {
        problems.push_back(std::move(s).error());
        return out;
    }
    // Reached only when everything is written. A refused signing leaves the serial at 0, though
    // `entries` may already count files that were read.
    out.serial = list.serial;
    out.files = list.files.size();
    out.deltas = list.deltas.size();
    out.blockFiles = list.blocks.size();
    out.mirrors = list.mirrors;
    out.expires = list.expires;
    out.signer = *publicKey;
    out.certificate = list.certificate;
    return out;
}

}  // namespace publish
