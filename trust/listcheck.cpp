/*
 * Decides whether a signed list may be accepted: who signed it, whether it has expired, whether it
 * fits a manifest and whether it falls behind one accepted earlier. VerifyListSigner works on the
 * raw bytes, trying the trusted roots first and then the release key that the list's certificate
 * names. The other checks take values already read and do not call each other, so the caller has
 * to run each one it needs. Nothing is remembered here: earlier serials and hashes come in as
 * arguments, and WithSigner returns an updated record for the caller to store.
 */
#include "trust/listcheck.h"

#include "trust/listtext.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kSignaturePrefix = "signature ed25519 ";

platform::Error Refused(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause));
}

// The list's `certificate` line, found without parsing the list (the signer is
// checked before anything else is read). The first one counts; the parser refuses
// a second.
std::optional<std::string_view> FindCertificateLine(std::string_view bytes) {
    // The space is part of the prefix, so a line whose first word merely begins with the keyword
    // does not match.
    const std::string prefix = std::string(kCertificateKeyword) + " ";
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t lf = bytes.find('\n', pos);
        // A last line without LF is still looked at; pos then passes the end and the loop stops.
        if (lf == std::string_view::npos)
            lf = bytes.size();
        const std::string_view line = bytes.substr(pos, lf - pos);
        if (line.substr(0, prefix.size()) == prefix)
            return line;
        pos = lf + 1;
    }
    return std::nullopt;
}

// Passes the error through so that a refusal can be written as one return. The caller may give no
// `out`; on success it is left untouched, so its value means something only beside an error.
platform::Error Problem(SignerProblem why, SignerProblem* out, platform::Error error) {
    if (out)
        *out = why;
    return error;
}

}  // namespace

platform::Status VerifyListSignature(std::string_view bytes, const std::vector<PublicKey>& keys) {
    if (keys.empty())
        return Refused("no publisher key is trusted");
    if (bytes.size() > kMaxSignedListSize)
        return Refused("the signed list is larger than 4 MiB");
    if (bytes.empty() || bytes.back() != '\n')
        return Refused("the signed list does not end with a signature line");
    // The search starts before the final LF to find the one that ends the previous line. For
    // "a\nsig\n" it finds 1, so start is 2, the last line is "sig" and the body "a\n". For a lone
    // "\n" the position wraps to npos, the last line comes out empty and is refused below.
    const size_t prevLf = bytes.rfind('\n', bytes.size() - 2);
    const size_t start = prevLf == std::string_view::npos ? 0 : prevLf + 1;
    const std::string_view last = bytes.substr(start, bytes.size() - 1 - start);
    Signature sig{};
    if (last.substr(0, kSignaturePrefix.size()) != kSignaturePrefix ||
        !HexToBytes(last.substr(kSignaturePrefix.size()), sig.data(), sig.size()))
        return Refused("the signed list does not end with a signature line");
    // The signed bytes run up to and including the LF before the signature line.
    const std::string_view body = bytes.substr(0, start);
    // One matching key is enough. The result does not say which, so a caller that needs to know
    // passes one key at a time.
    for (const PublicKey& key : keys) {
        if (Verify(key, body, sig))
            return {};
    }
    return Refused("the signed list is not signed by a trusted publisher key");
}

platform::Status CheckListExpiry(const SignedList& list, int64_t now) {
    // The moment of expiry already counts as expired: with expires at 1000, a list passes at 999
    // and is refused at 1000.
    if (list.expires <= now)
        return Refused("the signed list expired at " + FormatUtcTime(list.expires));
    return {};
}

platform::Status CheckListManifest(const SignedList& list, std::string_view manifest) {
    // Comparing sizes first spares the hash for an obvious mismatch and lets the message give both
    // numbers.
    if (manifest.size() != list.manifestSize)
        return Refused("the manifest is not the one the list was signed for (" +
                       std::to_string(manifest.size()) + " bytes, signed for " +
                       std::to_string(list.manifestSize) + ")");
    auto digest = HashBytes(manifest);
    // A hash that could not be computed keeps its own error, apart from the refusal of a manifest
    // that differs.
    if (!digest)
        return std::move(digest).error();
    if (*digest != list.manifestSha256)
        return Refused(
            "the manifest is not the one the list was signed for (its SHA-256 "
            "differs)");
    return {};
}

platform::Status CheckListRollback(const std::optional<AcceptedList>& last, uint64_t serial,
                                   const Digest& listSha256) {
    // Without an earlier record any serial passes. After serial 7, a 6 is refused, a 7 passes only
    // with the same hash, and an 8 passes. Nothing is stored here.
    if (!last)
        return {};
    if (serial < last->serial)
        return Refused("the signed list is older (serial " + std::to_string(serial) +
                       ") than one accepted before (serial " + std::to_string(last->serial) + ")");
    if (serial == last->serial && listSha256 != last->sha256)
        return Refused("the signed list has the serial " + std::to_string(serial) +
                       " of one accepted before, with other contents");
    return {};
}

std::string FormatAcceptedList(const AcceptedList& accepted) {
    return "orv-accepted-list 1\nserial " + std::to_string(accepted.serial) + "\nsha256 " +
           ToHex(accepted.sha256) + "\n";
}

platform::Expected<AcceptedList> ParseAcceptedList(std::string_view text) {
    constexpr std::string_view kHead = "orv-accepted-list 1\nserial ";
    // The head reaches into the second line, so what remains starts with the serial's digits.
    if (text.substr(0, kHead.size()) != kHead)
        return Refused("not a record of an accepted list");
    text.remove_prefix(kHead.size());
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return Refused("the record of the accepted list is cut short");
    const auto serial = ParseListNumber(text.substr(0, lf));
    text.remove_prefix(lf + 1);
    constexpr std::string_view kHash = "sha256 ";
    // After "sha256 " come 64 digits and the LF, 65 characters, so the exact size rules out
    // anything further. It is tested before back(), which needs text that is not empty.
    if (!serial || *serial == 0 || text.size() != kHash.size() + 65 ||
        text.substr(0, kHash.size()) != kHash || text.back() != '\n')
        return Refused("the record of the accepted list is damaged");
    const auto digest = DigestFromHex(text.substr(kHash.size(), 64));
    if (!digest)
        return Refused("the record of the accepted list is damaged");
    return AcceptedList{*serial, *digest};
}

platform::Expected<ListSigner> VerifyListSigner(std::string_view bytes,
                                                const std::vector<PublicKey>& roots, int64_t now,
                                                const CertificateSerials& seen,
                                                SignerProblem* problem) {
    // Roots are tried one by one so that the result can name the one that signed. A list signed by
    // a root is accepted here even if it carries a certificate line, which is then not examined.
    for (const PublicKey& root : roots) {
        if (VerifyListSignature(bytes, {root}))
            return ListSigner{root, root, std::nullopt};
    }
    // Not a root's: the reason a launcher without certificates would give, unless
    // the list names a release key.
    platform::Status direct = VerifyListSignature(bytes, roots);
    const auto line = FindCertificateLine(bytes);
    if (!line)
        return Problem(SignerProblem::kNotSigned, problem, std::move(direct).error());
    auto cert = ParseCertificateLine(*line);
    if (!cert)
        return Problem(SignerProblem::kNotCertified, problem, std::move(cert).error());
    const std::string rootName = "root " + KeyFingerprint(cert->root);
    // The root in the certificate is only a claim so far. A certificate can be correctly signed by
    // a root nobody here trusts, so its signature alone would not be enough.
    bool trusted = false;
    for (const PublicKey& root : roots)
        trusted = trusted || root == cert->root;
    if (!trusted)
        return Problem(SignerProblem::kNotCertified, problem,
                       Refused("the list's release key is certified by " + rootName +
                               ", which is not a trusted publisher key"));
    if (!VerifyCertificateByItsRoot(*cert))
        return Problem(SignerProblem::kNotCertified, problem,
                       Refused("the list's certificate is not signed by " + rootName +
                               " (damaged or forged)"));
    if (cert->expires <= now)
        return Problem(
            SignerProblem::kCertificateExpired, problem,
            Refused("the certificate of the list's release key (serial " +
                    std::to_string(cert->serial) + ") expired at " + FormatUtcTime(cert->expires)));
    // Only a lower serial is refused. With 3 on record, 2 fails while 3 and 4 pass, so one
    // certificate can serve many lists. A root without an entry passes with any serial.
    if (auto at = seen.find(cert->root); at != seen.end() && cert->serial < at->second)
        return Problem(SignerProblem::kCertificateReplaced, problem,
                       Refused("the list's release key has certificate serial " +
                               std::to_string(cert->serial) + ", replaced by serial " +
                               std::to_string(at->second) + " accepted before"));
    // Comes last because the release key counts for nothing until its certificate has passed every
    // test above. It is the only key tried here.
    if (auto s = VerifyListSignature(bytes, {cert->key}); !s)
        return Problem(SignerProblem::kNotSigned, problem,
                       Refused("the signed list is not signed by the release key its certificate "
                               "names (" +
                               KeyFingerprint(cert->key) + ")"));
    // Braced initializers are evaluated from left to right, so the key and root are read before
    // the certificate is moved.
    return ListSigner{cert->key, cert->root, std::move(*cert)};
}

CertificateSerials WithSigner(CertificateSerials seen, const ListSigner& signer) {
    // A list signed directly by a root has no certificate and leaves the record as it was.
    if (signer.certificate) {
        // Indexing adds a missing root with 0, which the first certificate then raises. The value
        // never goes down: 5 on record and a certificate of 3 leaves 5.
        uint64_t& highest = seen[signer.root];
        if (signer.certificate->serial > highest)
            highest = signer.certificate->serial;
    }
    return seen;
}

}  // namespace trust
