// The launcher's side of the pre-load list (update1.pre, trust/preloadlist.h): its
// fetch, the checks every signed list goes through (signedfetch.h), and the copy of
// the last one accepted, which names the kept parts a normal run must leave alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "transfer/stoptoken.h"
#include "trust/preloadlist.h"
#include "trust/publisherkey.h"

namespace update {

// In the installation: the pre-load list last accepted, or, once it was withdrawn,
// the record of its serial alone (trust::FormatAcceptedList), so that an older
// list replayed later is still refused. Its serial counts apart from
// orv-launcher.sig's.
constexpr char kAcceptedPreloadFile[] = "orv-launcher.pre";

// What the server said of update1.pre.
enum class PreloadListAnswer {
    kAccepted,   // a list that passed every check (kept in the installation)
    kWithdrawn,  // none published (404 or 410): whatever the kept one named is not coming
    kRefused,    // one that failed a check: nothing from it is used
    kUnreached,  // the server could not be asked (or failed): try again later
};

struct FetchedPreloadList {
    PreloadListAnswer answer = PreloadListAnswer::kUnreached;
    std::optional<trust::PreloadList> list;  // when accepted
    std::string reason;                      // why, when not accepted
};

// The checks of signedfetch.h over a pre-load list's bytes: its signer, its form,
// its expiry at `now`, and its order after the pre-load list kept in the
// installation (not orv-launcher.sig's: the serials count apart).
platform::Expected<trust::PreloadList> CheckPreloadBytes(std::string_view bytes,
                                                         const std::vector<trust::PublicKey>& keys,
                                                         int64_t now);

// Fetches `baseUrl` update1.pre (tried again as any download while its failure
// may pass, until `stop`) and checks it. An accepted list is kept in the
// installation; a withdrawn one leaves the record of its serial.
FetchedPreloadList FetchPreloadList(const std::string& baseUrl,
                                    const std::vector<trust::PublicKey>& keys, int64_t now,
                                    const transfer::StopToken& stop);

// The kept pre-load list while it is still valid (the installation's keys and the
// clock now): none when there is none, or it has expired or no longer passes.
std::optional<trust::PreloadList> KeptPreloadList();

// The URLs under `baseUrl` of the files a valid kept pre-load list names: kept
// parts of these are not "unnamed" before the release.
std::vector<std::string> KeptPreloadUrls(const std::string& baseUrl);

}  // namespace update
