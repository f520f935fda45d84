/*
 * Rereads the stored bytes of the last accepted list and puts them through the list check again,
 * judged at the file's modification time instead of the present.
 */
#include "update/keptlist.h"

#include <sys/stat.h>

#include <string>

#include "update/signedfetch.h"

namespace update {

platform::Expected<trust::SignedList> KeptListForManifest(
    std::string_view manifest, const std::vector<trust::PublicKey>& keys) {
    const std::optional<std::string> kept = AcceptedListBytes();
    struct stat st;
    // Without a modification time there is no moment to judge the list at, so a failed stat counts
    // as no list.
    if (!kept || stat(kAcceptedListFile, &st) != 0)
        return platform::Error(platform::Error::Kind::kBadData,
                               std::string("no list accepted before (") + kAcceptedListFile + ")");
    // Accepted when it was written: every check but the clock's is made again.
    ListRefusal refusal = ListRefusal::kForm;
    auto list = CheckListBytes(*kept, manifest, keys, static_cast<int64_t>(st.st_mtime), &refusal);
    if (!list)
        return std::move(list).error().In(std::string("the list accepted before (") +
                                          kAcceptedListFile + ")");
    return list;
}

}  // namespace update
