/*
 * Settles once, for each file of an upgrade, what the run later decides by: its address, local
 * path, list entry, reasons for refusal and whether a delta is offered. The plan keeps the
 * upgrade's order, and MayFetchAhead relies on it to judge whether file j can be downloaded while
 * the worker is at file i.
 */
#include "update/fileplan.h"

#include <unordered_set>

#include "platform/names.h"
#include "transfer/partstore.h"
#include "unzip/localname.h"
#include "update/upgrade.h"

namespace update {
namespace {

// The paths a listed file installs (its own, or its archive's listed entries).
std::unordered_set<std::string> TargetsOf(const FilePlan& f) {
    std::unordered_set<std::string> targets;
    if (f.archive) {
        for (const trust::ListedEntry& e : f.listed->entries)
            targets.insert(unzip::TargetKey(e.path));
    } else {
        targets.insert(f.targetKey);
    }
    return targets;
}

}  // namespace

RunPlan::RunPlan(const CUpgrade& upgrade, const std::string& baseUrl, const trust::SignedList* list)
    : baseUrl_(baseUrl), list_(list) {
    files_.reserve(static_cast<size_t>(upgrade.nFileCount));
    const transfer::PartStore parts;
    for (int i = 0; i < upgrade.nFileCount; ++i) {
        FilePlan f;
        f.index = i;
        f.version = upgrade.nFileVersions[i];
        f.name = upgrade.szFileNames[i];
        f.url = baseUrl + f.name;
        f.localName = f.name;
        // Must come before the lines below, which derive the key, the archive flag and the name
        // checks from the rewritten path.
        UnderscoreToSlash(f.localName.data());
        f.targetKey = unzip::TargetKey(f.localName);
        f.archive = unzip::IsArchiveName(f.localName);
        f.listed = list ? list->FindFile(f.name) : nullptr;
        // Without a list no file counts as unlisted; the flag needs a list that lacks the name.
        f.unlisted = list && !f.listed;
        f.unsafe = !IsSafeLocalName(f.localName.c_str());
        f.ownName = platform::LauncherNameReason(f.localName);
        f.tooLong = f.url.size() > kNameLimit || f.localName.size() > kNameLimit;
        if (f.listed)
            f.preloaded = parts.HoldsWhole(f.url, {f.listed->size, f.listed->sha256});
        // A file the part store already holds whole gains nothing from a patch, so its deltas are
        // not searched.
        if (f.listed && !f.preloaded) {
            const auto targets = TargetsOf(f);
            for (const trust::ListedDelta& d : list->deltas) {
                if (targets.count(unzip::TargetKey(d.path))) {
                    f.deltaOffered = true;
                    break;
                }
            }
        }
        files_.push_back(std::move(f));
    }
}

bool RunPlan::MayFetchAhead(int i, int j,
                            const std::function<bool(const trust::ListedFile&)>& inPlace) const {
    const FilePlan& f = (*this)[j];
    if (f.localName.empty() || f.Refused() || f.localName.back() == '/' || f.unlisted)
        return false;
    if (!f.listed && f.localName == "guilds.txt")
        return false;
    // With i = 2 and j = 5, files 2, 3 and 4 are compared: one with the same target has to be
    // dealt with first.
    for (int k = i; k < j; ++k) {
        if ((*this)[k].targetKey == f.targetKey)
            return false;
    }
    if (!f.listed)
        return true;
    // An offered delta may make the full download needless, so such a file waits its turn. inPlace
    // is asked last, once the other tests have passed.
    return !f.deltaOffered && !inPlace(*f.listed);
}

}  // namespace update
