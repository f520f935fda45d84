/*
 * Signs a list of the files a coming manifest adds to a served folder, while the folder's manifest
 * and signed list are only read. PreloadComingSet takes the folder lock, gathers the refusals that
 * need no look at the patch files, then reads those files and checks their names against the
 * history and the served list. The new list is built in memory, signed and read back before the
 * first write; the history is then written ahead of the list. The lock has to span the run from
 * loading the history to the last write, because the serial and the name check rest on what was
 * read.
 */
#include "publish/preloadset.h"

#include <map>

#include "platform/wholefile.h"
#include "publish/listwriter.h"
#include "publish/manifestnames.h"
#include "publish/publishfolder.h"
#include "publish/publishhistory.h"
#include "publish/publishset.h"
#include "publish/servedfile.h"
#include "publish/signingcheck.h"
#include "trust/listcheck.h"
#include "trust/listtext.h"

namespace publish {

namespace {

// Passed to ReadServedFile where SignServedSet passes kManifestName, since these names do not come
// from the served manifest.
constexpr char kComingManifest[] = "the coming manifest";

// The served update1.sig, when there is one: its names must not come back with
// other contents, and its signer is the one launchers follow now.
struct ServedList {
    std::string bytes;
    trust::SignedList list;
};

// There are three results: an error when the file cannot be read or parsed, an empty optional when
// it does not exist, and otherwise the raw bytes with the parsed list. The bytes are kept because
// CheckSignerChange takes both forms.
platform::Expected<std::optional<ServedList>> ReadServedList(const std::string& dir) {
    const std::string path = JoinPath(dir, trust::kSignedListName);
    auto bytes = ReadIfPresent(path, trust::kMaxSignedListSize);
    if (!bytes)
        return std::move(bytes).error();
    if (!*bytes)
        return std::optional<ServedList>();
    auto list = trust::ParseSignedList(**bytes);
    if (!list)
        return std::move(list).error().In(path);
    return std::optional<ServedList>(ServedList{std::move(**bytes), std::move(*list)});
}

// The present pre-load list's serial (the floor: launchers refuse anything lower).
platform::Expected<uint64_t> PresentPreloadSerial(const std::string& dir) {
    const std::string path = JoinPath(dir, trust::kPreloadListName);
    auto bytes = ReadIfPresent(path, trust::kMaxSignedListSize);
    if (!bytes)
        return std::move(bytes).error();
    // With no list present the floor is 0, so with an empty history the first pre-load list gets
    // serial 1.
    if (!*bytes)
        return uint64_t{0};
    auto present = trust::ParsePreloadList(**bytes);
    if (!present)
        return std::move(present).error().In(
            path +
            " (its serial is unknown, and launchers refuse a lower one; remove it only if "
            "no launcher has seen it)");
    return present->list.serial;
}

// Signed, then read back as a launcher would read it.
platform::Expected<std::string> SignPreloadAndReread(const trust::PreloadList& preload,
                                                     const SecretKey& key,
                                                     const trust::PublicKey& publicKey) {
    auto signedBytes = SignPreloadList(preload, key);
    if (!signedBytes)
        return std::move(signedBytes).error();
    if (auto reread = trust::ParsePreloadList(*signedBytes); !reread)
        return std::move(reread).error().In("the list just signed does not read back");
    // The one key offered is the public half of the signing key, so a mismatch between the two
    // shows here, before the folder is touched.
    if (auto verified = trust::VerifyListSignature(*signedBytes, {publicKey}); !verified)
        return std::move(verified).error().In("the list just signed does not read back");
    return signedBytes;
}

}  // namespace

PreloadOutcome PreloadComingSet(const std::string& dir, const std::string& nextManifest,
                                const SecretKey& key, int64_t now, int64_t expires,
                                const PreloadOptions& options) {
    PreloadOutcome out;
    auto& problems = out.problems;
    // Returns a copy of `out` with the problem added, so what was gathered before is kept. The
    // call does not leave the function by itself; write `return fail(...)`.
    auto fail = [&](platform::Error e) {
        problems.push_back(std::move(e));
        return out;
    };
    // A local of the whole function: the lock is given up when it returns, after the history and
    // the list are written.
    FolderLock lock(dir);
    if (auto s = lock.Take(dir); !s)
        return fail(std::move(s).error());
    auto publicKey = PublicKeyOf(key);
    if (!publicKey)
        return fail(std::move(publicKey).error());
    // Lifetime, certificate and signer problems collect here and are looked at together further
    // down, so one run reports them all. A file that cannot be read ends the run at once.
    SigningChecks checks;
    CheckListLifetime(now, expires, checks);
    if (options.certificate)
        CheckCertificateForSigning(*options.certificate, *publicKey, now, expires, checks);

    auto next = platform::ReadWholeFile(nextManifest, trust::kMaxSignedListSize);
    if (!next)
        return fail(std::move(next).error());
    auto served = ReadIfPresent(JoinPath(dir, kManifestName), trust::kMaxSignedListSize);
    if (!served)
        return fail(std::move(served).error());
    // Without a served manifest the coming one is compared with empty text.
    auto coming = ComingFiles(*next, served->value_or(std::string()));
    if (!coming)
        return fail(std::move(coming).error().In(nextManifest));

    auto history = LoadHistory(dir);
    if (!history)
        return fail(std::move(history).error());
    auto servedList = ReadServedList(dir);
    if (!servedList)
        return fail(std::move(servedList).error());
    // Launchers accept what the served list's signer, or its root, signs; the
    // warning for launchers from before release keys is the set's: none of them
    // reads a pre-load list.
    if (*servedList) {
        // Kept apart from `checks`, so that the problems can be copied over and the warnings left
        // behind.
        SigningChecks signer;
        CheckSignerChange((*servedList)->bytes, (*servedList)->list, *publicKey,
                          options.certificate, options.newKey, signer);
        for (platform::Error& e : signer.problems)
            checks.problems.push_back(std::move(e));
    }
    auto present = PresentPreloadSerial(dir);
    if (!present)
        return fail(std::move(present).error());
    out.warnings = std::move(checks.warnings);
    // A moved-from vector has no specified contents, and WarnUnderscoreNames fills this one again
    // below. Clearing it keeps old warnings from being added twice.
    checks.warnings.clear();
    if (!checks.problems.empty()) {
        problems = std::move(checks.problems);
        return out;
    }
    // Either source may be ahead: the history when the list was removed, the list when the history
    // was lost. With 4 in the history and 6 in the present list, the new serial is 7.
    const uint64_t last = std::max(history->history.lastPreloadSerial, *present);
    if (last >= trust::kMaxListNumber)
        return fail(
            FolderProblem(JoinPath(dir, trust::kPreloadListName), "the serial cannot go higher"));

    trust::PreloadList preload;
    // This is the number as the manifest line writes it, not `coming->version`, which has the x10
    // rule applied.
    preload.version = coming->written;
    preload.list.serial = last + 1;
    preload.list.expires = expires;
    preload.list.certificate = options.certificate;
    std::map<std::string, PublishedFile> published;
    // A bad file does not end the loop, so the operator sees the problems of the whole set in one
    // run.
    for (const std::string& name : coming->names) {
        auto file = ReadServedFile(dir, name, kComingManifest);
        if (!file) {
            problems.push_back(std::move(file).error());
            continue;
        }
        if (auto reused = ReusedName(file->name, file->size, file->sha256, history->history,
                                     *servedList ? &(*servedList)->list : nullptr))
            problems.push_back(std::move(*reused));
        // Names the history already holds go in too; PreloadHistoryLinesFor leaves them out of the
        // new lines.
        published[name] = {file->size, file->sha256};
        out.entries += file->entries.size();
        out.bytes += file->size;
        preload.list.files.push_back(std::move(*file));
    }
    // Nothing has been written yet, so a refusal here uses up no serial and records no name.
    if (!problems.empty())
        return out;
    WarnUnderscoreNames(coming->names, checks);
    for (std::string& w : checks.warnings)
        out.warnings.push_back(std::move(w));

    auto signedBytes = SignPreloadAndReread(preload, key, *publicKey);
    if (!signedBytes)
        return fail(std::move(signedBytes).error());
    // The lines carry the pre-load keyword, so this signing does not move the serial of the served
    // list.
    if (auto s = WriteHistoryThen(
            dir, *history, PreloadHistoryLinesFor(history->history, preload.list.serial, published),
            trust::kPreloadListName, *signedBytes);
        !s)
        return fail(std::move(s).error());
    // Filled in after both writes succeeded; on a refusal the serial stays 0.
    out.serial = preload.list.serial;
    out.version = preload.version;
    out.files = preload.list.files.size();
    out.expires = expires;
    out.signer = *publicKey;
    out.certificate = options.certificate;
    return out;
}

}  // namespace publish
