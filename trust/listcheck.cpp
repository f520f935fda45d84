#include "trust/listcheck.h"

#include "trust/listtext.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kSignaturePrefix = "signature ed25519 ";

platform::Error Refused(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause));
}

}  // namespace

platform::Status VerifyListSignature(std::string_view bytes, const std::vector<PublicKey>& keys) {
    if (keys.empty())
        return Refused("no publisher key is trusted");
    if (bytes.size() > kMaxSignedListSize)
        return Refused("the signed list is larger than 4 MiB");
    if (bytes.empty() || bytes.back() != '\n')
        return Refused("the signed list does not end with a signature line");
    const size_t prevLf = bytes.rfind('\n', bytes.size() - 2);
    const size_t start = prevLf == std::string_view::npos ? 0 : prevLf + 1;
    const std::string_view last = bytes.substr(start, bytes.size() - 1 - start);
    Signature sig{};
    if (last.substr(0, kSignaturePrefix.size()) != kSignaturePrefix ||
        !HexToBytes(last.substr(kSignaturePrefix.size()), sig.data(), sig.size()))
        return Refused("the signed list does not end with a signature line");
    const std::string_view body = bytes.substr(0, start);
    for (const PublicKey& key : keys) {
        if (Verify(key, body, sig))
            return {};
    }
    return Refused("the signed list is not signed by a trusted publisher key");
}

platform::Status CheckListExpiry(const SignedList& list, int64_t now) {
    if (list.expires <= now)
        return Refused("the signed list expired at " + FormatUtcTime(list.expires));
    return {};
}

platform::Status CheckListManifest(const SignedList& list, std::string_view manifest) {
    if (manifest.size() != list.manifestSize)
        return Refused("the manifest is not the one the list was signed for (" +
                       std::to_string(manifest.size()) + " bytes, signed for " +
                       std::to_string(list.manifestSize) + ")");
    auto digest = HashBytes(manifest);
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
    if (text.substr(0, kHead.size()) != kHead)
        return Refused("not a record of an accepted list");
    text.remove_prefix(kHead.size());
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return Refused("the record of the accepted list is cut short");
    const auto serial = ParseListNumber(text.substr(0, lf));
    text.remove_prefix(lf + 1);
    constexpr std::string_view kHash = "sha256 ";
    if (!serial || *serial == 0 || text.size() != kHash.size() + 65 ||
        text.substr(0, kHash.size()) != kHash || text.back() != '\n')
        return Refused("the record of the accepted list is damaged");
    const auto digest = DigestFromHex(text.substr(kHash.size(), 64));
    if (!digest)
        return Refused("the record of the accepted list is damaged");
    return AcceptedList{*serial, *digest};
}

}  // namespace trust
