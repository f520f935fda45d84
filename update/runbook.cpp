#include "update/runbook.h"

#include <sys/stat.h>

#include <vector>

#include "platform/log.h"
#include "platform/names.h"
#include "update/deltastep.h"
#include "update/filecheck.h"
#include "update/partstore.h"
#include "update/spacecheck.h"
#include "update/upgrade.h"

namespace repair {

RunBook::RunBook(const CUpgrade& upgrade, std::string baseUrl, const trust::SignedList* list)
    : baseUrl_(std::move(baseUrl)), upgrade_(upgrade), list_(list) {
    std::vector<std::string> keep;
    for (int i = 0; i < upgrade.nFileCount; ++i)
        keep.push_back(baseUrl_ + upgrade.szFileNames[i]);
    if (list) {
        for (const trust::ListedDelta& d : list->deltas)
            keep.push_back(baseUrl_ + d.patchName);
    }
    if (platform::Status pruned = PartStore().Prune(keep); !pruned)
        platform::Log("kept parts: %s", pruned.error().Message().c_str());
}

bool RunBook::Record() {
    // Only a signed set says what each file must be, so only then is the record
    // worth its writes: verify and repair work from the list, the record spares
    // them hashing what has not changed. An unsigned set's installation stays as
    // it always was. Opened at the first use, so that a run refused before it
    // changes nothing.
    if (!list_ || recordTried_)
        return recordOpen_;
    recordTried_ = true;
    if (platform::Status opened = record_.Open(); opened)
        recordOpen_ = true;
    else
        platform::Log("record of installed files: %s", opened.error().Message().c_str());
    return recordOpen_;
}

platform::Status RunBook::CheckSpace() const {
    if (!list_ || upgrade_.nFileCount == 0)
        return {};
    std::vector<std::string> names;
    for (int i = 0; i < upgrade_.nFileCount; ++i)
        names.push_back(upgrade_.szFileNames[i]);
    std::vector<SpaceItem> items = SpaceItemsOf(*list_, names);
    const PartStore parts;
    auto current = [](const std::string& path) -> uint64_t {
        struct stat st;
        const std::string resolved = platform::ResolveName(path);
        return stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                   ? static_cast<uint64_t>(st.st_size)
                   : 0;
    };
    for (SpaceItem& item : items) {
        // SpaceItemsOf keeps the names' order and leaves out only unlisted ones.
        for (const std::string& name : names) {
            if (InstalledPathOf(name) == item.path) {
                item.kept = parts.KeptBytes(baseUrl_ + name);
                if (const trust::ListedFile* file = list_->FindFile(name)) {
                    const trust::DeltaSpace delta =
                        trust::DeltaSpaceNeed(*list_, *file, item.archive, current);
                    item.deltaPatch = delta.patch;
                    item.deltaRebuilt = delta.rebuilt;
                }
                break;
            }
        }
    }
    auto need = MeasureSpace(items);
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

bool RunBook::AlreadyInPlace(const trust::ListedFile& file) {
    return repair::AlreadyInPlace(file, Record() ? &record_ : nullptr);
}

void RunBook::Landed(const std::string& localName, const trust::ListedFile* listed, bool archive) {
    if (!recordOpen_)
        return;
    auto note = [this](const std::string& path, uint64_t size, const trust::Digest& sha256) {
        struct stat st;
        if (stat(platform::ResolveName(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != size)
            return;
        if (platform::Status noted = record_.Note(path, size, MtimeNs(st), sha256); !noted)
            platform::Log("record: %s", noted.error().Message().c_str());
    };
    if (!listed)
        return;
    if (!archive) {
        note(localName, listed->size, listed->sha256);
        return;
    }
    // The archive was the listed one, so each entry it wrote is the listed entry.
    for (const trust::ListedEntry& e : listed->entries)
        note(e.path, e.size, e.sha256);
}

void RunBook::Commit() {
    if (!recordOpen_)
        return;
    if (platform::Status committed = record_.Commit(); !committed)
        platform::Log("record: %s", committed.error().Message().c_str());
}

}  // namespace repair
