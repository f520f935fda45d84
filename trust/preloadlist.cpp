/*
 * Runs the shared list-form parser in its pre-load mode and pairs the list with the version it
 * reports.
 */
#include "trust/preloadlist.h"

#include "trust/listform.h"

namespace trust {

platform::Expected<PreloadList> ParsePreloadList(std::string_view bytes) {
    uint64_t version = 0;
    auto list = listform::Parse(listform::ListKind::kPreload, bytes, &version);
    if (!list)
        return std::move(list).error();
    return PreloadList{static_cast<int>(version), std::move(*list)};
}

}  // namespace trust
