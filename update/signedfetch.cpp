/*
 * Fetches the signed patch list, checks it against the trusted publisher keys and keeps it as the
 * floor for later lists. FetchCandidateList downloads and checks without storing the list;
 * AcceptCandidateList then matches the candidate to the manifest and writes it to disk, and
 * FetchTrustedList runs both. CheckListBytes does the checking for both halves and stops at the
 * first check that fails, naming it through a ListRefusal. Runs share state through the accepted
 * list and the certificate serials on disk, which the next check reads back, so the order of
 * writing them matters.
 */
#include "update/signedfetch.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "platform/atomicfile.h"
#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "transfer/httpclient.h"
#include "transfer/keptcopy.h"
#include "transfer/startwait.h"
#include "trust/listcheck.h"
#include "trust/listtext.h"
#include "trust/sha256.h"
#include "update/manifestfetch.h"

#ifndef ORV_PUBLISHER_KEYS
#define ORV_PUBLISHER_KEYS ""
#endif

namespace update {
namespace {

using platform::Error;

// The list as served: a 2xx body of at most trust::kMaxSignedListSize bytes, or a 304 to
// a conditional request.
class ListReceiver : public transfer::HttpReceiver {
  public:
    ListReceiver(bool conditional, transfer::StartWait& wait)
        : conditional_(conditional), wait_(wait) {}

    // While nothing has answered, the seconds waited so far.
    void OnTick() override {
        if (!answered_)
            wait_.Tick();
    }

    // A 304 counts only when this request carried conditions; without them no kept copy can stand
    // in for the missing body, so it falls through to the range test and becomes a status error
    // like a 404. answered_ is set first, so an error answer also ends the ticks.
    platform::Expected<Next> OnResponse(const transfer::HttpResponse& response) override {
        answered_ = true;
        if (response.status() == 304 && conditional_) {
            notModified_ = true;
            return Next::kEnough;
        }
        if (response.status() < 200 || response.status() >= 300)
            return transfer::HttpStatusError(response.status());
        validators_ = transfer::Validators::FromResponse(response);
        return Next::kMore;
    }
    // The limit is tested before appending, so the buffer does not grow past it however much
    // arrives: with 4,194,300 bytes held, a chunk of 4 still fits and one of 5 fails the try.
    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        if (bytes_.size() + size > trust::kMaxSignedListSize)
            return Error(Error::Kind::kBadData, "the signed list is larger than 4 MiB");
        bytes_.append(data, size);
        return Next::kMore;
    }
    std::string& bytes() { return bytes_; }
    bool notModified() const { return notModified_; }
    const transfer::Validators& validators() const { return validators_; }

  private:
    bool conditional_;
    transfer::StartWait& wait_;
    bool answered_ = false;
    bool notModified_ = false;
    std::string bytes_;
    transfer::Validators validators_;
};

// The list's bytes: the kept copy when the server says it has not changed.
struct FetchedList {
    std::string bytes;
    bool fromKeptCopy = false;
    transfer::Validators validators;
};

// One try, within the start's limit.
platform::Expected<FetchedList> FetchListOnce(const std::string& listUrl,
                                              const std::optional<transfer::KeptCopy>& kept,
                                              transfer::StartWait& wait) {
    transfer::HttpClient client(platform::ProgramBaseName(),
                                {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"});
    // A kept copy that yields no headers makes a plain request. The receiver is told which kind
    // was sent, since that decides whether a 304 is acceptable.
    const std::vector<std::string> conditions =
        kept ? kept->validators.RequestHeaders() : std::vector<std::string>{};
    ListReceiver receiver(!conditions.empty(), wait);
    if (auto got = client.Get(listUrl, receiver, wait.attemptLimit(), conditions); !got)
        return std::move(got).error();
    if (receiver.notModified()) {
        platform::Log("signed list %s: HTTP 304, the kept copy used", listUrl.c_str());
        // `kept` holds a value here: a 304 is accepted only with conditions, and those come from
        // `kept`.
        return FetchedList{kept->bytes, true, kept->validators};
    }
    return FetchedList{std::move(receiver.bytes()), false, receiver.validators()};
}

// Tried again while its failure may pass, the wait on `status` (as the manifest's).
platform::Expected<FetchedList> FetchListBytes(const std::string& listUrl,
                                               const std::optional<transfer::KeptCopy>& kept,
                                               const transfer::StatusLine& status = {}) {
    // One StartWait serves all the tries of this fetch, while each try makes its own receiver. It
    // must live until WithRetries returns, as the lambda holds it by reference.
    transfer::StartWait wait(listUrl, status);
    return transfer::WithRetries(wait.retrier(), listUrl,
                                 [&] { return FetchListOnce(listUrl, kept, wait); });
}

// Notes the reason for callers that asked (`refusal` may be null) and hands the error back, so
// that it converts to whichever Expected or Status the calling function returns.
Error Refused(ListRefusal why, ListRefusal* refusal, Error error) {
    if (refusal)
        *refusal = why;
    return error;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new refusal lacks a text; the last
// return covers a value outside the enum.
const char* ListRefusalText(ListRefusal refusal) {
    switch (refusal) {
        case ListRefusal::kFetch:
            return "Can't get the signed patch list.(update1.sig)";
        case ListRefusal::kForm:
            return "The signed patch list is damaged.(update1.sig)";
        case ListRefusal::kSignature:
            return "The patch list is not signed by the game's publisher.(update1.sig)";
        case ListRefusal::kExpired:
            return "The patch list has expired.(update1.sig)";
        case ListRefusal::kManifest:
            return "The patch list does not match the manifest.(update1.htm)";
        case ListRefusal::kRollback:
            return "The patch list is older than one this installation has used.(update1.sig)";
        case ListRefusal::kStore:
            return "Can't save the patch list.(orv-launcher.sig)";
        case ListRefusal::kNotCertified:
            return "The patch list's signing key is not certified by the game's "
                   "publisher.(update1.sig)";
        case ListRefusal::kCertificateExpired:
            return "The patch list's signing key has expired.(update1.sig)";
        case ListRefusal::kKeyReplaced:
            return "The patch list is signed with a key the publisher has replaced.(update1.sig)";
    }
    return "Invalid patch list.(update1.sig)";
}

// Joins the two key sources, built-in keys first. A failure in either is returned as an error, not
// as a shorter list, because an empty list means an unverified set.
platform::Expected<std::vector<trust::PublicKey>> InstallationTrustedKeys() {
    auto keys = trust::ParseKeyList(ORV_PUBLISHER_KEYS);
    if (!keys)
        return std::move(keys).error().In("the keys built into this launcher");
    auto file = trust::ReadTrustedKeysFile(platform::ResolveName(kPublisherKeysFile));
    if (!file) {
        // A missing file is the one file error let through: the installation then rests on the
        // built-in keys.
        if (file.error().code() == ENOENT)
            return keys;
        return std::move(file).error();  // it names the file
    }
    // What an installer stopped before it wrote the key leaves: checking must not
    // turn off (nor rest on the built-in keys alone) because of it.
    if (file->empty())
        return platform::Error(platform::Error::Kind::kBadData,
                               std::string("no key in ") + kPublisherKeysFile +
                                   " (it is empty or holds only blank and comment lines)");
    // Keys already present are skipped: built-in A, B and a file with B, C give A, B, C. A key
    // repeated within the file also goes in once.
    for (const trust::PublicKey& key : *file) {
        if (std::find(keys->begin(), keys->end(), key) == keys->end())
            keys->push_back(key);
    }
    return keys;
}

std::optional<std::string> AcceptedListBytes() {
    return platform::ReadSmallFile(kAcceptedListFile, trust::kMaxSignedListSize);
}

namespace {

// The certificate serials this installation has accepted. A record that no longer
// reads is set aside like a damaged kept list: the kept list still holds its
// certificate, so the floor is not lost with it.
trust::CertificateSerials AcceptedSerials() {
    trust::CertificateSerials serials;
    if (auto text = platform::ReadSmallFile(kCertificateSerialsFile, 64 * 1024)) {
        if (auto parsed = trust::ParseCertificateSerials(*text))
            serials = std::move(*parsed);
        else
            platform::Log("%s unreadable, ignored: %s", kCertificateSerialsFile,
                          parsed.error().Message().c_str());
    }
    // The kept list's certificate can raise a floor but not lower it: with serial 5 in the kept
    // list, a recorded 3 becomes 5 and a recorded 7 stays. A list without a certificate changes
    // nothing.
    if (auto kept = AcceptedListBytes()) {
        if (auto keptList = trust::ParseSignedList(*kept); keptList && keptList->certificate) {
            uint64_t& floor = serials[keptList->certificate->root];
            floor = std::max(floor, keptList->certificate->serial);
        }
    }
    return serials;
}

ListRefusal RefusalFor(trust::SignerProblem problem) {
    switch (problem) {
        case trust::SignerProblem::kNotSigned:
            return ListRefusal::kSignature;
        case trust::SignerProblem::kNotCertified:
            return ListRefusal::kNotCertified;
        case trust::SignerProblem::kCertificateExpired:
            return ListRefusal::kCertificateExpired;
        case trust::SignerProblem::kCertificateReplaced:
            return ListRefusal::kKeyReplaced;
    }
    return ListRefusal::kSignature;
}

}  // namespace

platform::Expected<trust::ListSigner> CheckListSigner(std::string_view bytes,
                                                      const std::vector<trust::PublicKey>& keys,
                                                      int64_t now, ListRefusal* refusal,
                                                      trust::CertificateSerials* seen) {
    const trust::CertificateSerials accepted = AcceptedSerials();
    // This value stands if verification fails without naming a problem, and the refusal is then
    // kSignature.
    trust::SignerProblem problem = trust::SignerProblem::kNotSigned;
    auto signer = trust::VerifyListSigner(bytes, keys, now, accepted, &problem);
    if (!signer)
        return Refused(RefusalFor(problem), refusal, std::move(signer).error());
    // Hands back the floors as they were before this list; CheckListBytes adds the list's own
    // signer once the other checks have passed. On a refusal `seen` is left alone.
    if (seen)
        *seen = accepted;
    return signer;
}

// Reads the file in two ways in turn: as a whole list through `serialOf`, with the hash computed
// here, and failing that as a record that already holds serial and hash. So nullopt from
// `serialOf` means "try the record", not "give up".
std::optional<trust::AcceptedList> AcceptedRecordOf(
    const std::string& file,
    const std::function<std::optional<uint64_t>(std::string_view bytes)>& serialOf) {
    auto kept = platform::ReadSmallFile(file, trust::kMaxSignedListSize);
    if (!kept)
        return std::nullopt;
    if (auto serial = serialOf(*kept)) {
        if (auto hash = trust::HashBytes(*kept))
            return trust::AcceptedList{*serial, *hash};
        return std::nullopt;
    }
    if (auto record = trust::ParseAcceptedList(*kept))
        return *record;
    platform::Log("kept list %s unreadable, ignored", file.c_str());
    return std::nullopt;
}

// A serial alone cannot tell apart two lists with the same number, so the bytes are hashed too.
// After serial 12 was accepted, 11 is refused, 12 passes with the same bytes but not with others,
// and 13 passes. A failed hash is reported as kForm.
platform::Status CheckListOrder(std::string_view bytes, uint64_t serial,
                                const std::optional<trust::AcceptedList>& last,
                                ListRefusal* refusal) {
    auto hash = trust::HashBytes(bytes);
    if (!hash)
        return Refused(ListRefusal::kForm, refusal, std::move(hash).error());
    if (auto order = trust::CheckListRollback(last, serial, *hash); !order)
        return Refused(ListRefusal::kRollback, refusal, std::move(order).error());
    return {};
}

platform::Expected<trust::SignedList> CheckListBytes(std::string_view bytes,
                                                     std::optional<std::string_view> manifest,
                                                     const std::vector<trust::PublicKey>& keys,
                                                     int64_t now, ListRefusal* refusal,
                                                     trust::CertificateSerials* serials) {
    // The signer first: nothing of a list is believed, not even its form, before
    // it is known to come from the publisher.
    trust::CertificateSerials seen;
    auto signer = CheckListSigner(bytes, keys, now, refusal, &seen);
    if (!signer)
        return std::move(signer).error();
    auto list = trust::ParseSignedList(bytes);
    if (!list)
        return Refused(ListRefusal::kForm, refusal, std::move(list).error());
    if (auto fresh = trust::CheckListExpiry(*list, now); !fresh)
        return Refused(ListRefusal::kExpired, refusal, std::move(fresh).error());
    // FetchCandidateList passes no manifest, as it may not be at hand yet; AcceptCandidateList
    // makes this check itself afterwards.
    if (manifest)
        if (auto bound = trust::CheckListManifest(*list, *manifest); !bound)
            return Refused(ListRefusal::kManifest, refusal, std::move(bound).error());
    // The kept list was checked when it was accepted; one that no longer reads
    // (damaged on disk) cannot stop every later update.
    const auto last = AcceptedRecordOf(kAcceptedListFile, [](std::string_view kept) {
        auto keptList = trust::ParseSignedList(kept);
        return keptList ? std::optional<uint64_t>(keptList->serial) : std::nullopt;
    });
    if (auto order = CheckListOrder(bytes, list->serial, last, refusal); !order)
        return std::move(order).error();
    // Done last, so a list refused by a check above leaves the caller's serials as they were. The
    // result joins the floors already on disk with this signer's.
    if (serials)
        *serials = trust::WithSigner(seen, *signer);
    return list;
}

platform::Expected<CandidateList> FetchCandidateList(const std::string& listUrl,
                                                     const std::vector<trust::PublicKey>& keys,
                                                     int64_t now, ListRefusal* refusal,
                                                     const transfer::StatusLine& status) {
    auto fetched =
        FetchListBytes(listUrl, transfer::LoadKeptCopy(transfer::kKeptListFile, listUrl), status);
    ListRefusal why = ListRefusal::kForm;
    trust::CertificateSerials serials;
    // After a failed fetch `list` gets a copy of the error, because `fetched` is tested again
    // below and still needs its own for the message.
    platform::Expected<trust::SignedList> list =
        fetched ? CheckListBytes(fetched->bytes, std::nullopt, keys, now, &why, &serials)
                : platform::Expected<trust::SignedList>(platform::Error(fetched.error()));
    // A kept copy is checked as a fetched list is. One that fails is asked for
    // once more without validators: a validator may match bytes the server has
    // since replaced (nginx's ETag is the second and the size).
    if (fetched && !list && fetched->fromKeptCopy) {
        platform::Log("signed list %s: the kept copy is refused (%s), fetching it whole",
                      listUrl.c_str(), list.error().Message().c_str());
        // With no kept copy no conditions are sent, so a successful answer is a whole body and
        // this second look happens once at most. Its check sets `why` anew, so the refusal
        // reported is that of the fresh bytes.
        fetched = FetchListBytes(listUrl, std::nullopt);
        if (fetched)
            list = CheckListBytes(fetched->bytes, std::nullopt, keys, now, &why, &serials);
    }
    // Tested before `list`: when the second fetch fails, the refusal is kFetch, although `list`
    // still holds the reason the kept copy was refused.
    if (!fetched) {
        platform::Log("signed list %s: %s", listUrl.c_str(), fetched.error().Message().c_str());
        return Refused(ListRefusal::kFetch, refusal,
                       std::move(fetched).error().In(trust::kSignedListName));
    }
    if (!list) {
        platform::Log("signed list %s refused: %s", listUrl.c_str(),
                      list.error().Message().c_str());
        return Refused(why, refusal, std::move(list).error());
    }
    // `keys` and `now` travel along so that AcceptCandidateList can repeat the checks with the
    // same keys and clock if it has to fetch again.
    return CandidateList{listUrl,
                         std::move(fetched->bytes),
                         std::move(*list),
                         fetched->fromKeptCopy,
                         std::move(fetched->validators),
                         std::move(serials),
                         keys,
                         now};
}

// Takes the candidate by value and uses it up: a second fetch may replace its fields, and its list
// is moved into the result.
platform::Expected<trust::SignedList> AcceptCandidateList(CandidateList candidate,
                                                          std::string_view manifest,
                                                          ListRefusal* refusal) {
    const std::string& listUrl = candidate.url;
    auto bound = trust::CheckListManifest(candidate.list, manifest);
    // A kept copy may be of bytes the server has since replaced (see above).
    if (!bound && candidate.fromKeptCopy) {
        platform::Log(
            "signed list %s: the kept copy does not match the manifest, fetching it whole",
            listUrl.c_str());
        auto fetched = FetchListBytes(listUrl, std::nullopt);
        if (!fetched)
            return Refused(ListRefusal::kFetch, refusal,
                           std::move(fetched).error().In(trust::kSignedListName));
        ListRefusal why = ListRefusal::kForm;
        // The fresh bytes have passed no check yet, so signer, form, expiry and order are all
        // checked again. `candidate.serials` changes only if they pass, so the floors written
        // below belong to the list that is kept.
        auto list = CheckListBytes(fetched->bytes, std::nullopt, candidate.keys, candidate.now,
                                   &why, &candidate.serials);
        if (!list)
            return Refused(why, refusal, std::move(list).error());
        // These fields change together so that bytes, list and validators describe the same
        // answer. Clearing fromKeptCopy also lets the new bytes be stored for conditional requests
        // below.
        candidate.bytes = std::move(fetched->bytes);
        candidate.list = std::move(*list);
        candidate.fromKeptCopy = false;
        candidate.validators = std::move(fetched->validators);
        bound = trust::CheckListManifest(candidate.list, manifest);
    }
    if (!bound) {
        platform::Log("signed list %s refused: %s", listUrl.c_str(),
                      bound.error().Message().c_str());
        // The manifest may have come from a kept copy that is not the server's.
        ForgetKeptManifest();
        return Refused(ListRefusal::kManifest, refusal, std::move(bound).error());
    }
    const std::string& bytes = candidate.bytes;
    // Kept before anything is fetched: a run that ends halfway still knows it saw
    // this serial and this certificate. The certificate's floor first: a list kept
    // without it would still name it (AcceptedSerials reads both).
    const std::string serials = trust::FormatCertificateSerials(candidate.serials);
    // Nothing is written when there are no floors or the file already holds this text; a file that
    // gives no text compares unequal and is written anew.
    if (!candidate.serials.empty() &&
        platform::ReadSmallFile(kCertificateSerialsFile, 64 * 1024) != serials) {
        platform::AtomicFile kept;
        // The chain stops at the first step that fails. Returning here leaves the list unwritten
        // too, so no list is kept whose certificate floor could not be recorded.
        if (!kept.Open(kCertificateSerialsFile) || !kept.Write(serials) || !kept.Commit(true))
            return Refused(ListRefusal::kStore, refusal, kept.error());
    }
    // The same list accepted again leaves the file alone. A failed write refuses the list: going
    // on would use a serial that the next run's rollback check does not know of.
    if (AcceptedListBytes() != bytes) {
        platform::AtomicFile kept;
        if (!kept.Open(kAcceptedListFile) || !kept.Write(bytes) || !kept.Commit(true))
            return Refused(ListRefusal::kStore, refusal, kept.error());
    }
    // Copies for the next run's conditional requests, only now that both are
    // accepted; losing them costs a whole fetch, nothing more.
    if (!candidate.fromKeptCopy && !candidate.validators.empty()) {
        // Unlike with the two files above, a failure here is logged and the run goes on.
        if (auto stored = transfer::StoreKeptCopy(transfer::kKeptListFile,
                                                  {listUrl, candidate.validators, true, bytes});
            !stored)
            platform::Log("signed list copy not kept: %s", stored.error().Message().c_str());
    }
    const trust::SignedList& list = candidate.list;
    platform::Log("signed list %s: serial %llu, expires %s, %zu files%s", listUrl.c_str(),
                  static_cast<unsigned long long>(list.serial),
                  trust::FormatUtcTime(list.expires).c_str(), list.files.size(),
                  list.certificate ? (", release key certificate serial " +
                                      std::to_string(list.certificate->serial))
                                         .c_str()
                                   : "");
    // Moved out last, since the log line above still reads the list through a reference.
    return std::move(candidate.list);
}

// A refusal in the first half ends it here, before the accepted list or the serials are touched.
platform::Expected<trust::SignedList> FetchTrustedList(const std::string& listUrl,
                                                       std::string_view manifest,
                                                       const std::vector<trust::PublicKey>& keys,
                                                       int64_t now, ListRefusal* refusal) {
    auto candidate = FetchCandidateList(listUrl, keys, now, refusal);
    if (!candidate)
        return std::move(candidate).error();
    return AcceptCandidateList(std::move(*candidate), manifest, refusal);
}

}  // namespace update
