/*
 * Keeps the bookkeeping of one update run: it drops stale kept parts, measures the room needed and
 * notes what was installed. The space check builds its items from the signed list or, without one,
 * from announced lengths, and both paths end in Measured. The lookup of files in place, the notes
 * and the commit share one record, opened at first need. For an archive without a listed entry,
 * Unpacking must come before Landed, which takes the paths from it. Trouble with the record is
 * logged and not returned, so it does not stop the run.
 */
#include "update/runbook.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <vector>

#include "platform/log.h"
#include "platform/names.h"
#include "repair/filecheck.h"
#include "repair/spacecheck.h"
#include "transfer/contentlength.h"
#include "transfer/partstore.h"
#include "unzip/catalog.h"
#include "unzip/unpack.h"
#include "unzip/unpackplan.h"
#include "unzip/unzipfile.h"
#include "update/deltastep.h"
#include "update/fileplan.h"

namespace update {
namespace {

// How long the HEADs of an unsigned run may hold up its start, in all: past it the
// files not yet asked about are not counted.
constexpr std::chrono::seconds kHeadBudget{15};

}  // namespace

// The plan is held by reference and the list by pointer, so the plan must outlive this object.
RunBook::RunBook(const RunPlan& plan) : plan_(plan), list_(plan.list()) {
    std::vector<std::string> keep;
    for (const FilePlan& f : plan.files())
        keep.push_back(f.url);
    // Patches are fetched under their own URLs. Left out of the set, a half-fetched patch would
    // lose its part here and start again from zero.
    if (list_) {
        for (const trust::ListedDelta& d : list_->deltas)
            keep.push_back(plan.baseUrl() + d.patchName);
    }
    if (platform::Status pruned = transfer::PartStore().Prune(keep); !pruned)
        platform::Log("kept parts: %s", pruned.error().Message().c_str());
}

bool RunBook::Record() {
    // Opened at the first use, so that a run refused before it changes nothing.
    if (recordTried_)
        return recordOpen_;
    // Set before the attempt, so a record that fails to open is tried and logged once; later calls
    // just get false.
    recordTried_ = true;
    if (platform::Status opened = record_.Open(); opened)
        recordOpen_ = true;
    else
        platform::Log("record of installed files: %s", opened.error().Message().c_str());
    return recordOpen_;
}

// An empty plan passes before the part store, the disk or the server is asked anything.
platform::Status RunBook::CheckSpace(const transfer::StopToken& stop) const {
    if (plan_.size() == 0)
        return {};
    std::vector<std::string> names;
    for (const FilePlan& f : plan_.files())
        names.push_back(f.name);
    const auto kept = transfer::PartStore().KeptLengths();
    // Looks up by full URL, the form the constructor hands to Prune; a file without a kept part
    // counts zero bytes.
    auto keptFor = [&kept](const std::string& url) -> uint64_t {
        auto it = kept.find(url);
        return it == kept.end() ? 0 : it->second;
    };
    if (!list_)
        return CheckAnnouncedSpace(names, keptFor, stop);
    std::vector<repair::SpaceItem> items = repair::SpaceItemsOf(*list_, names);
    auto current = [](const std::string& path) -> uint64_t {
        struct stat st;
        return platform::StatName(path, st) == 0 && S_ISREG(st.st_mode)
                   ? static_cast<uint64_t>(st.st_size)
                   : 0;
    };
    // repair::SpaceItemsOf keeps the names' order and leaves out only unlisted ones:
    // the listed names, in order, are the items'.
    size_t next = 0;
    // The index moves on for listed names alone. With names a, b, c and b unlisted, the items are
    // a and c: b is skipped while the index stays at 1, so c meets its own item.
    for (const std::string& name : names) {
        const trust::ListedFile* file = list_->FindFile(name);
        if (!file || next >= items.size())
            continue;
        repair::SpaceItem& item = items[next++];
        item.kept = keptFor(plan_.baseUrl() + name);
        const update::DeltaSpace delta =
            update::DeltaSpaceNeed(*list_, *file, item.archive, current);
        item.deltaPatch = delta.patch;
        item.deltaRebuilt = delta.rebuilt;
    }
    return Measured(items);
}

platform::Status RunBook::CheckAnnouncedSpace(
    const std::vector<std::string>& names, const std::function<uint64_t(const std::string&)>& kept,
    const transfer::StopToken& stop) const {
    std::vector<std::string> urls;
    for (const std::string& name : names)
        urls.push_back(plan_.baseUrl() + name);
    const auto lengths = AnnouncedLengths(urls, kHeadBudget, stop);
    std::vector<repair::SpaceItem> items;
    size_t unknown = 0;
    // Names, URLs and lengths run in parallel, so one index serves the three. A file without a
    // length is left out rather than entered as zero bytes, and the log tells how many were.
    for (size_t i = 0; i < names.size(); ++i) {
        if (!lengths[i]) {
            ++unknown;
            continue;
        }
        repair::SpaceItem item;
        item.path = repair::InstalledPathOf(names[i]);
        item.download = *lengths[i];
        item.listed = false;
        item.archive = unzip::IsArchiveName(names[i]);
        item.kept = kept(urls[i]);
        items.push_back(std::move(item));
    }
    if (unknown > 0)
        platform::Log("space: %zu of %zu files announce no length and are not counted", unknown,
                      names.size());
    if (items.empty())
        return {};
    return Measured(items);
}

// The one error returned from here is a measured shortage; a failed measurement is logged and
// passes.
platform::Status RunBook::Measured(const std::vector<repair::SpaceItem>& items) const {
    auto need = repair::MeasureSpace(items);
    if (!need) {
        // Not knowing is no reason to refuse: a full disk still leaves every file
        // old or complete.
        platform::Log("free space not measured: %s", need.error().Message().c_str());
        return {};
    }
    platform::Log("space: %llu bytes needed, %llu free",
                  static_cast<unsigned long long>(need->needed),
                  static_cast<unsigned long long>(need->free));
    if (!need->enough())
        return platform::Error(platform::Error::Kind::kNoSpace, need->Message());
    return {};
}

// May be the record's first use. When it cannot be opened, the check gets a null record and has to
// do without it.
bool RunBook::AlreadyInPlace(const trust::ListedFile& file, platform::Located* where) {
    return repair::AlreadyInPlace(file, Record() ? &record_ : nullptr, where);
}

// A listed file is noted with the list's digests, an unlisted one with the streamed digest or a
// hash of the disk.
void RunBook::Landed(const std::string& localName, const trust::ListedFile* listed, bool archive,
                     const std::optional<trust::Digest>& streamed) {
    if (!Record())
        return;
    // The size on disk must match before a digest is noted. If 2048 bytes are listed and 12 are
    // there, nothing is recorded, so the record does not vouch for other content.
    auto note = [this](const std::string& path, uint64_t size, const trust::Digest& sha256) {
        struct stat st;
        if (platform::StatName(path, st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != size)
            return;
        if (platform::Status noted = record_.Note(path, size, repair::MtimeNs(st), sha256); !noted)
            platform::Log("record: %s", noted.error().Message().c_str());
    };
    if (!listed) {
        // Nothing says what the file must be: what landed is what was installed.
        auto noteAsFound = [this](const std::string& path) {
            struct stat st;
            std::string resolved;
            // The time is read before the hashing, so a write during it does not get its later
            // time recorded with the older hash. The resolved path is the one read, while the note
            // keeps the name asked for.
            if (platform::StatName(path, st, &resolved) != 0 || !S_ISREG(st.st_mode))
                return;
            auto hash = trust::HashFile(resolved);
            if (!hash) {
                platform::Log("record: %s", hash.error().Message().c_str());
                return;
            }
            if (platform::Status noted =
                    record_.Note(path, hash->size, repair::MtimeNs(st), hash->sha256);
                !noted)
                platform::Log("record: %s", noted.error().Message().c_str());
        };
        // The digest taken during the download spares a second read of the file; its size still
        // comes from the disk.
        if (!archive && streamed) {
            struct stat st;
            if (platform::StatName(localName, st) == 0 && S_ISREG(st.st_mode))
                note(localName, static_cast<uint64_t>(st.st_size), *streamed);
            return;
        }
        if (!archive) {
            noteAsFound(localName);
            return;
        }
        auto it = unpacking_.find(localName);
        if (it == unpacking_.end())
            return;
        for (const std::string& path : it->second)
            noteAsFound(path);
        // The targets are used up here, so a later archive of the same name needs its own call to
        // Unpacking.
        unpacking_.erase(it);
        return;
    }
    if (!archive) {
        note(localName, listed->size, listed->sha256);
        return;
    }
    // The archive was the listed one, so each entry it wrote is the listed entry.
    for (const trust::ListedEntry& e : listed->entries)
        note(e.path, e.size, e.sha256);
}

// A second call for the same archive replaces its targets. Without a record nothing is stored,
// since Landed would return before reading it.
void RunBook::Unpacking(const std::string& localName, std::vector<std::string> targets) {
    if (Record())
        unpacking_[localName] = std::move(targets);
}

void RunBook::Commit() {
    // Tests the flag instead of calling Record(), so a commit does not open a record that the run
    // has not used.
    if (!recordOpen_)
        return;
    if (platform::Status committed = record_.Commit(); !committed)
        platform::Log("record: %s", committed.error().Message().c_str());
}

}  // namespace update
