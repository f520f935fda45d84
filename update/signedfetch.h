// The launcher's side of a signed patch set: the publisher keys an installation
// trusts, and the signed list fetched right after the manifest and checked before
// any patch file is requested. With no trusted key the set is unverified and the
// launcher works as it always has (old servers keep working); with one, the list
// is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/publisherkey.h"
#include "trust/signedlist.h"

namespace update {

// In the installation: the keys its installer put there, and the last list this
// installation accepted (its serial guards against rollback).
constexpr char kPublisherKeysFile[] = "publisher.pub";
constexpr char kAcceptedListFile[] = "orv-launcher.sig";

// The keys built into this launcher (ORV_PUBLISHER_KEYS) and those of publisher.pub
// in the installation directory (the current directory). None: an unverified set.
// A publisher.pub that cannot be read or parsed, or that holds no key, is an error:
// a launcher must not fall back to unverified because its key file was damaged.
platform::Expected<std::vector<trust::PublicKey>> InstallationTrustedKeys();

// Which check refused a list; each has its own text for the player.
enum class ListRefusal {
    kFetch,      // not there, or the server failed
    kForm,       // not a signed list, or one this launcher cannot read
    kSignature,  // not signed by a trusted key
    kExpired,
    kManifest,  // made for other manifest bytes (another set, or an altered manifest)
    kRollback,  // older than a list this installation has accepted
    kStore,     // the accepted list could not be kept
};

// The box's text for a refusal; the reason goes on a line under it.
const char* ListRefusalText(ListRefusal refusal);

// Fetches `listUrl`, then checks, in this order: signature (by any of `keys`),
// form, expiry against `now` (seconds since 1970 UTC, the run's start), the
// manifest's exact bytes, rollback against the list kept in the installation;
// then keeps the new list there (atomically). On failure `refusal` says which
// check refused it.
platform::Expected<trust::SignedList> FetchTrustedList(const std::string& listUrl,
                                                       std::string_view manifest,
                                                       const std::vector<trust::PublicKey>& keys,
                                                       int64_t now, ListRefusal* refusal);

// The same checks over list bytes already at hand (no fetch; nothing kept).
platform::Expected<trust::SignedList> CheckListBytes(std::string_view bytes,
                                                     std::string_view manifest,
                                                     const std::vector<trust::PublicKey>& keys,
                                                     int64_t now, ListRefusal* refusal);

// The list this installation last accepted, if any (its bytes).
std::optional<std::string> AcceptedListBytes();

}  // namespace update
