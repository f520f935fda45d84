#include "update/recordroom.h"

#include "platform/log.h"
#include "repair/spacecheck.h"
#include "update/patchwindow.h"

namespace update {
namespace {

// The refusal after a write that found no room: the figures, or, when they show
// room (no inode left, a quota), the write's own reason under the same first line.
platform::Error NoRoom(const platform::Error& why) {
    auto need = repair::MeasureSpace({});
    const std::string text =
        need && !need->enough() ? need->Message() : "Not enough disk space.\n" + ReasonLine(why);
    return platform::Error(platform::Error::Kind::kNoSpace, text);
}

}  // namespace

platform::Status StoreMakingRoom(const std::function<platform::Status()>& store,
                                 transfer::PartStore parts) {
    platform::Status stored = store();
    if (stored || !stored.error().IsNoSpace())
        return stored;
    auto need = repair::MeasureSpace({});
    const uint64_t kept = parts.DiskUsage();
    if (!need || need->enough() || kept == 0 || need->free + kept < need->needed)
        return NoRoom(stored.error());
    platform::Log("no room for the record (%s): the kept parts of downloads (%llu bytes) go",
                  stored.error().Message().c_str(), static_cast<unsigned long long>(kept));
    if (platform::Status pruned = parts.Prune({}); !pruned)
        platform::Log("kept parts: %s", pruned.error().Message().c_str());
    stored = store();
    if (stored || !stored.error().IsNoSpace())
        return stored;
    return NoRoom(stored.error());
}

}  // namespace update
