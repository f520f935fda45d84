// Release keys: a root key (what publisher.pub and ORV_PUBLISHER_KEYS hold, kept
// offline) certifies a release key for a time, and a list signed by a certified
// release key carries the certificate. A new certificate, with a higher serial,
// replaces a stolen or lost release key: an installation keeps the highest serial it
// has accepted for each root and refuses lower ones.
//
//     certificate file:
//         orv-release-certificate 1
//         serial 2
//         root 3b6a...                      the root's public key, 64 hex digits
//         key 9f1c...                       the release key's public key
//         expires 2027-12-18T00:00:00Z
//         signature ed25519 77d0...         the root's, over every byte before this line
//
//     in the signed list, one line with the same fields:
//         certificate 2 3b6a... 9f1c... 2027-12-18T00:00:00Z 77d0...
//
// A key's fingerprint is the first 16 bytes of the SHA-256 of its 32 raw bytes, in
// lowercase hex (32 digits): short enough to read aloud, what the tools print.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "trust/publisherkey.h"

namespace trust {

constexpr std::string_view kCertificateHeader = "orv-release-certificate 1";
constexpr std::string_view kCertificateKeyword = "certificate";

struct Certificate {
    uint64_t serial = 0;
    PublicKey root{};
    PublicKey key{};
    int64_t expires = 0;  // seconds since 1970 UTC
    Signature signature{};
};

std::string KeyFingerprint(const PublicKey& key);

// The bytes the root signs: the file's five lines before its signature line.
std::string CertificateBody(const Certificate& cert);
// The whole file: the body and the signature line.
std::string FormatCertificateFile(const Certificate& cert);
// The list's line, without its LF.
std::string FormatCertificateLine(const Certificate& cert);

// Strict readers of both forms: the form only (VerifyCertificateByItsRoot and
// VerifyListSigner, listcheck.h, check the rest).
platform::Expected<Certificate> ParseCertificateFile(std::string_view text);
platform::Expected<Certificate> ParseCertificateLine(std::string_view line);

// The root named in the certificate made its signature.
bool VerifyCertificateByItsRoot(const Certificate& cert);

// The highest certificate serial an installation has accepted, per root.
using CertificateSerials = std::map<PublicKey, uint64_t>;
// Its file form: "orv-certificate-serials 1", then "ROOT_HEX SERIAL" per root, each
// with LF.
std::string FormatCertificateSerials(const CertificateSerials& serials);
platform::Expected<CertificateSerials> ParseCertificateSerials(std::string_view text);

}  // namespace trust
