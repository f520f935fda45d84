// The launcher's checks of a signed list, one call each so that each refusal can
// be reported with its own text: the signature and its signer, a root or a
// certified release key (before anything else is trusted), the expiry, the binding
// to the manifest's bytes, and rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/certificate.h"
#include "trust/publisherkey.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"

namespace trust {

// The last line must be the signature, over every byte before it, by any one of
// `keys`. Needs no parse, so it can run before the parser sees the bytes.
platform::Status VerifyListSignature(std::string_view bytes, const std::vector<PublicKey>& keys);

// Refused when the list expires at or before `now` (seconds since 1970 UTC; the
// clock at the start of the run).
platform::Status CheckListExpiry(const SignedList& list, int64_t now);

// The manifest as served, every byte of it (not only what an old launcher reads).
platform::Status CheckListManifest(const SignedList& list, std::string_view manifest);

// What a launcher remembers of the newest list it accepted.
struct AcceptedList {
    uint64_t serial = 0;
    Digest sha256{};  // of the whole list file
};

// Refuses a list older than the last accepted one, or of the same serial with other
// bytes. Without a last one every list passes.
platform::Status CheckListRollback(const std::optional<AcceptedList>& last, uint64_t serial,
                                   const Digest& listSha256);

// Its file form: "orv-accepted-list 1", "serial N", "sha256 HEX", each with LF.
std::string FormatAcceptedList(const AcceptedList& accepted);
platform::Expected<AcceptedList> ParseAcceptedList(std::string_view text);

// Why a list's signer was refused; each has its own text for the player.
enum class SignerProblem {
    kNotSigned,            // no trusted root signed it, and no certificate says otherwise
    kNotCertified,         // its certificate is damaged, forged or from a root not trusted
    kCertificateExpired,   // its certificate has expired
    kCertificateReplaced,  // a certificate of a higher serial was accepted before
};

struct ListSigner {
    PublicKey key{};   // the key whose signature is on the list
    PublicKey root{};  // the trusted root behind it (the key itself when root-signed)
    std::optional<Certificate> certificate;  // when signed by a release key
};

// Who signed the list: a trusted root directly, or a release key whose certificate
// (the list's `certificate` line) a trusted root signed, unexpired at `now`, with a
// serial not below what `seen` holds for its root. Needs no parse of the list.
platform::Expected<ListSigner> VerifyListSigner(std::string_view bytes,
                                                const std::vector<PublicKey>& roots, int64_t now,
                                                const CertificateSerials& seen,
                                                SignerProblem* problem);

// `seen` with the signer's certificate serial taken in (unchanged for a root).
CertificateSerials WithSigner(CertificateSerials seen, const ListSigner& signer);

}  // namespace trust
