/*
 * Rebuilds installed files from small patches so that their full download can be skipped.
 * BringByDeltas walks the paths a file installs, gathers the deltas that end in exactly the listed
 * contents, and has the installed copy hashed to find those that start from it. Matching deltas
 * are downloaded and applied in list order until one succeeds. A path that fails is logged and
 * left unmarked; only cancellation makes the whole step fail. DeltaSpaceNeed makes a similar
 * choice beforehand, going by the base's size alone.
 */
#include "update/deltastep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "delta/delta.h"
#include "delta/deltafile.h"
#include "platform/beneath.h"
#include "platform/durablebatch.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "unzip/localname.h"
#include "update/fileplan.h"

namespace update {

namespace {

using Kind = platform::Error::Kind;

platform::Error NotUsed(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause));
}

bool Cancelled(const DeltaStepContext& context) {
    return context.stop.Stopped();
}

// The deltas of `list` that turn some copy of `path` into exactly `size` bytes of
// `sha256`, in list order.
std::vector<const trust::ListedDelta*> OfferedFor(const trust::SignedList& list,
                                                  const DeltaBrought::Path& path) {
    // The result points into list.deltas, so the list must outlive it and keep its deltas
    // unchanged.
    std::vector<const trust::ListedDelta*> offered;
    const std::string key = unzip::TargetKey(path.path);
    for (const trust::ListedDelta& delta : list.deltas) {
        // Size and digest are compared first, so a key is built only for deltas that already end
        // in the right contents.
        if (delta.targetSize == path.size && delta.targetSha256 == path.sha256 &&
            unzip::TargetKey(delta.path) == key)
            offered.push_back(&delta);
    }
    return offered;
}

// A file already holding its new contents was put there by a run killed before
// it recorded the version: its data may not be on disk yet, so it goes to the
// batch; and that run's patch may still lie beside it. A replacement opened and
// discarded sweeps the directory of the temporaries of runs that have ended, as
// any write into it does.
void KeepInPlace(const std::string& path, uint64_t size, platform::DurableBatch* batch) {
    platform::AtomicFile sweep;
    if (sweep.Open(path))
        sweep.Discard();
    if (!batch)
        return;
    const std::string resolved = platform::ResolveName(path);
    // O_NONBLOCK keeps the open from hanging should the name turn out to be a FIFO. A failed open
    // is passed over: the contents were already verified, and the path still counts as brought.
    const int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0)
        batch->Add(fd, resolved, static_cast<long long>(size));
}

// Downloads `delta`'s patch beside the installed copy and applies it.
platform::Status ApplyOne(const DeltaBrought::Path& path, const trust::ListedDelta& delta,
                          const DeltaStepContext& context) {
    const std::string url = context.baseUrl + delta.patchName;
    // Tested before anything is written, so this return leaves no patch to remove.
    if (url.size() > kNameLimit)
        return NotUsed("its address is longer than 255 bytes");
    // A temporary's name: never an installed file's, and removed by a later run
    // when this one is killed before it is.
    const std::string patchPath =
        platform::AtomicFile::TempNameFor(platform::ResolveName(path.path));
    trust::ListedFile expected;
    expected.name = delta.patchName;
    expected.size = delta.patchSize;
    expected.sha256 = delta.patchSha256;
    auto got = context.http->Download(
        {url, patchPath, &expected, nullptr /* passing through */, context.progress, context.stop});
    // A failed download may have left some of the patch on disk, so the name is unlinked on this
    // way out too.
    if (!got) {
        platform::UnlinkBeneath(patchPath.c_str());
        return std::move(got).error().In(delta.patchName);
    }
    delta::DeltaControl control;
    control.cancelled = context.stop;
    control.batch = context.batch;
    platform::Status applied = delta::ApplyDelta(path.path, patchPath, delta, control);
    // Removed whether or not it applied, since the caller may go on to another delta or to the
    // full file.
    platform::UnlinkBeneath(patchPath.c_str());
    return applied;
}

// Brings `path` to its new contents through one of `offered`; when it cannot, the
// log says why.
platform::Status BringPath(const DeltaBrought::Path& path,
                           const std::vector<const trust::ListedDelta*>& offered,
                           const DeltaStepContext& context) {
    // Logs the reason and hands the same error back, so each early return below is one statement.
    // Cancellation is passed on without a log line because it says nothing about the deltas.
    const auto unused = [&](platform::Error why) -> platform::Status {
        if (!why.IsCancelled())
            platform::Log("no delta used for %s: %s", path.path.c_str(), why.Message().c_str());
        return why;
    };
    // These two outlive the block below, while the mapping of the installed copy ends with it,
    // before a patch is applied to that path.
    uint64_t size = 0;
    trust::Digest sha256{};
    {
        auto copy = platform::OpenRegularFile(path.path, "rb");
        if (!copy) {
            if (copy.error().code() == ENOENT)
                return unused(NotUsed("there is no installed copy"));
            return unused(std::move(copy).error());
        }
        auto mapped = delta::MappedFile::FromFd(fileno(*copy), path.path);
        // A POSIX mapping stays valid after its descriptor is closed, so the stream can go here
        // whether or not mapping succeeded.
        std::fclose(*copy);
        if (!mapped)
            return unused(std::move(mapped).error());
        size = mapped->size();
        // Size first: a copy no delta starts from is not read at all.
        const bool known =
            size == path.size || std::any_of(offered.begin(), offered.end(),
                                             [&](auto* d) { return d->baseSize == size; });
        // With a target of 500 bytes and bases of 400 and 450, a copy of 420 bytes stops here,
        // while one of 450 or 500 goes on to be hashed.
        if (!known)
            return unused(NotUsed("the installed copy has " + std::to_string(size) +
                                  " bytes, which is the size of no delta's base"));
        mapped->AdviseSequential();
        auto hash = delta::HashSpan(mapped->bytes(), context.stop);
        if (!hash)
            return unused(std::move(hash).error());
        sha256 = *hash;
    }
    // Comes before the search for a base: a copy that is already the target needs no patch and is
    // reported as success.
    if (size == path.size && sha256 == path.sha256) {
        KeepInPlace(path.path, size, context.batch);
        platform::Log("file %s already holds its new contents", path.path.c_str());
        return {};
    }
    // Separates two failures: no delta starting from this copy, which is logged once after the
    // loop, and deltas that were tried, each logged as it failed. In the second case the last
    // error is returned.
    bool tried = false;
    platform::Status result;
    for (const trust::ListedDelta* delta : offered) {
        // Size and digest must both match. Several deltas may share this base and target, so a
        // failure moves on to the next one instead of ending the search.
        if (delta->baseSize != size || delta->baseSha256 != sha256)
            continue;
        tried = true;
        result = ApplyOne(path, *delta, context);
        if (result) {
            platform::Log("file %s rebuilt from its installed copy by %s (%llu bytes)",
                          path.path.c_str(), delta->patchName.c_str(),
                          static_cast<unsigned long long>(delta->patchSize));
            return result;
        }
        // Trying another delta after a stop would only start more work, so cancellation leaves at
        // once.
        if (result.error().IsCancelled())
            return result;
        platform::Log("delta %s for %s not used: %s", delta->patchName.c_str(), path.path.c_str(),
                      result.error().Message().c_str());
    }
    if (!tried)
        return unused(NotUsed("the installed copy is not the base of any delta"));
    return result;
}

}  // namespace

DeltaBrought::DeltaBrought(const trust::ListedFile& file, bool archive) {
    if (archive) {
        for (const trust::ListedEntry& entry : file.entries)
            paths_.push_back({entry.path, entry.size, entry.sha256});
    } else {
        std::string path = file.name;
        // The listed name carries its directories as underscores: data_ui_a.txt becomes
        // data/ui/a.txt.
        std::replace(path.begin(), path.end(), '_', '/');
        paths_.push_back({std::move(path), file.size, file.sha256});
    }
    // Entries whose names give the same key count once here, though paths_ keeps them all. All
    // compares the sizes of the two key sets for that reason, not the length of paths_.
    for (const Path& p : paths_)
        keys_.insert(unzip::TargetKey(p.path));
}

bool DeltaBrought::Has(std::string_view path) const {
    return brought_.count(unzip::TargetKey(path)) != 0;
}

// A path the file does not install is ignored. That keeps brought_ a subset of keys_, so equal
// sizes in All really mean that every path is in place; repeated calls change nothing.
void DeltaBrought::Add(std::string_view path) {
    const std::string key = unzip::TargetKey(path);
    if (keys_.count(key))
        brought_.insert(key);
}

platform::Expected<DeltaBrought> BringByDeltas(const trust::SignedList& list,
                                               const trust::ListedFile& file, bool archive,
                                               const DeltaStepContext& context) {
    DeltaBrought brought(file, archive);
    if (list.deltas.empty())
        return brought;
    // Add changes only brought_, so marking a path inside the loop does not disturb the walk over
    // paths_.
    for (const DeltaBrought::Path& path : brought.paths()) {
        const std::vector<const trust::ListedDelta*> offered = OfferedFor(list, path);
        if (offered.empty())
            continue;
        // Notices a stop before the next installed copy is opened and hashed.
        if (Cancelled(context))
            return platform::Error::Cancelled();
        platform::Status s = BringPath(path, offered, context);
        if (s) {
            brought.Add(path.path);
            continue;
        }
        // Any other failure falls through to the next path: this one stays unmarked, so Has is
        // false for it and All cannot be true.
        if (s.error().IsCancelled())
            return std::move(s).error();
    }
    return brought;
}

DeltaSpace DeltaSpaceNeed(const trust::SignedList& list, const trust::ListedFile& file,
                          bool archive,
                          const std::function<uint64_t(const std::string& path)>& currentSize) {
    DeltaSpace worst;
    if (list.deltas.empty())
        return worst;
    const DeltaBrought paths(file, archive);
    for (const DeltaBrought::Path& path : paths.paths()) {
        const std::vector<const trust::ListedDelta*> offered = OfferedFor(list, path);
        if (offered.empty())
            continue;
        const uint64_t current = currentSize(path.path);
        for (const trust::ListedDelta* delta : offered) {
            if (delta->baseSize != current)
                continue;
            // Paths are rebuilt one at a time and each patch is removed afterwards, so the largest
            // single need counts, not the sum. Both parts come from the same delta: a patch of 10
            // with a target of 100 (110) stays ahead of 30 with 70 (100).
            if (delta->patchSize + delta->targetSize > worst.patch + worst.rebuilt)
                worst = {delta->patchSize, delta->targetSize};
        }
    }
    return worst;
}

}  // namespace update
