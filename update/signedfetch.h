// The launcher's side of a signed patch set: the publisher keys an installation
// trusts, and the signed list fetched right after the manifest and checked before
// any patch file is requested. With no trusted key the set is unverified and the
// launcher works as it always has (old servers keep working); with one, the list
// is required.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "transfer/keptcopy.h"
#include "transfer/startwait.h"
#include "trust/certificate.h"
#include "trust/listcheck.h"
#include "trust/publisherkey.h"
#include "trust/signedlist.h"

namespace update {

// In the installation: the keys its installer put there, and the last list this
// installation accepted (its serial guards against rollback).
constexpr char kPublisherKeysFile[] = "publisher.pub";
constexpr char kAcceptedListFile[] = "orv-launcher.sig";
// The highest release key certificate serial accepted from each root
// (trust::FormatCertificateSerials); a lower one is refused from then on.
constexpr char kCertificateSerialsFile[] = "orv-launcher.certs";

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
    kManifest,            // made for other manifest bytes (another set, or an altered manifest)
    kRollback,            // older than a list this installation has accepted
    kStore,               // the accepted list could not be kept
    kNotCertified,        // signed by a release key no trusted root certified
    kCertificateExpired,  // signed by a release key whose certificate has expired
    kKeyReplaced,         // signed by a release key a higher certificate replaced
};

// The box's text for a refusal; the reason goes on a line under it.
const char* ListRefusalText(ListRefusal refusal);

// A fetched list that passed every check but the manifest's (which may come from
// the list itself), not kept yet.
struct CandidateList {
    std::string url;
    std::string bytes;
    trust::SignedList list;
    bool fromKeptCopy = false;
    transfer::Validators validators;
    trust::CertificateSerials serials;  // to keep once accepted
    std::vector<trust::PublicKey> keys;
    int64_t now = 0;
};

// Fetches `listUrl` (conditionally, with the kept copy) and checks, in this order:
// the signer (a trusted root, or a release key a trusted root certified:
// trust::VerifyListSigner), form, expiry against `now` (seconds since 1970 UTC,
// the run's start), rollback against the list kept in the installation. On failure
// `refusal` says which check refused it.
// A failure that may pass is tried again, as the manifest's fetch is (its waits and
// "Connecting to" on `status`, if any).
platform::Expected<CandidateList> FetchCandidateList(const std::string& listUrl,
                                                     const std::vector<trust::PublicKey>& keys,
                                                     int64_t now, ListRefusal* refusal,
                                                     const transfer::StatusLine& status = {});
// Checks the manifest's exact bytes against the candidate, then keeps it in the
// installation (atomically) with the certificate serial it raised. A kept copy
// that does not match is fetched whole once more.
platform::Expected<trust::SignedList> AcceptCandidateList(CandidateList candidate,
                                                          std::string_view manifest,
                                                          ListRefusal* refusal);

// Both steps, for a manifest at hand.
platform::Expected<trust::SignedList> FetchTrustedList(const std::string& listUrl,
                                                       std::string_view manifest,
                                                       const std::vector<trust::PublicKey>& keys,
                                                       int64_t now, ListRefusal* refusal);

// The same checks over list bytes already at hand (no fetch; nothing kept).
// Without `manifest` its check is left out.
platform::Expected<trust::SignedList> CheckListBytes(std::string_view bytes,
                                                     std::optional<std::string_view> manifest,
                                                     const std::vector<trust::PublicKey>& keys,
                                                     int64_t now, ListRefusal* refusal,
                                                     trust::CertificateSerials* serials = nullptr);

// The list this installation last accepted, if any (its bytes).
std::optional<std::string> AcceptedListBytes();

// The steps of CheckListBytes that every list of the signed form goes through
// (update1.pre too, preloadlist.h), each setting `refusal` when it refuses:
// First, before anything of it is believed: who signed it (a trusted root, or a
// release key certified by one, not below the certificate serials this
// installation accepted: those are given back in `seen`).
platform::Expected<trust::ListSigner> CheckListSigner(std::string_view bytes,
                                                      const std::vector<trust::PublicKey>& keys,
                                                      int64_t now, ListRefusal* refusal,
                                                      trust::CertificateSerials* seen = nullptr);
// Last: not older than the list accepted before (`last`), nor of its serial with
// other bytes.
platform::Status CheckListOrder(std::string_view bytes, uint64_t serial,
                                const std::optional<trust::AcceptedList>& last,
                                ListRefusal* refusal);
// What a kept file says of the list accepted before: the serial `serialOf` reads
// from the kept list's bytes (and their SHA-256), or, for a kept record alone
// (trust::FormatAcceptedList), what it holds. None without a file or when it does
// not read (logged): a damaged copy cannot stop every later run.
std::optional<trust::AcceptedList> AcceptedRecordOf(
    const std::string& file,
    const std::function<std::optional<uint64_t>(std::string_view bytes)>& serialOf);

}  // namespace update
