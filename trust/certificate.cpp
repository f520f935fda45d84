/*
 * Converts release key certificates between a struct and two text forms, a six-line file and one
 * line of a signed list, and keeps a similar text record of serials per root. Both certificate
 * readers cut their input into text fields, let FromFields convert them, then format the result
 * again and refuse input that differs by even a byte. Because of that round trip, the signature
 * can be checked over a body rebuilt from the fields, whichever form was read. Reading settles the
 * form alone: a caller still has to check the signature, the root, the expiry and the serial.
 */
#include "trust/certificate.h"

#include "trust/listtext.h"
#include "trust/sha256.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kSerialsHeader = "orv-certificate-serials 1";
constexpr std::string_view kSignaturePrefix = "signature ed25519 ";

platform::Error Bad(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause));
}

// The length test runs first, so HexToBytes is reached only with two digits for each byte: 64 for
// a key of 32 bytes.
bool KeyFromHex(std::string_view hex, PublicKey& key) {
    return hex.size() == 2 * key.size() && HexToBytes(hex, key.data(), key.size());
}

bool SignatureFromHex(std::string_view hex, Signature& sig) {
    return hex.size() == 2 * sig.size() && HexToBytes(hex, sig.data(), sig.size());
}

// The fields both forms share, as text: serial, root, key, expiry.
platform::Expected<Certificate> FromFields(std::string_view serial, std::string_view root,
                                           std::string_view key, std::string_view expires,
                                           std::string_view signature) {
    Certificate cert;
    const auto n = ParseListNumber(serial);
    // Zero is refused too, so a parsed certificate has a serial of at least 1. WithSigner relies
    // on this: a root it has not met starts at 0, and any parsed serial is higher.
    if (!n || *n == 0)
        return Bad("the certificate's serial is not a number from 1");
    cert.serial = *n;
    if (!KeyFromHex(root, cert.root))
        return Bad("the certificate's root is not 64 lowercase hex digits");
    if (!KeyFromHex(key, cert.key))
        return Bad("the certificate's key is not 64 lowercase hex digits");
    const auto t = ParseUtcTime(expires);
    if (!t)
        return Bad("the certificate's expiry is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    cert.expires = *t;
    if (!SignatureFromHex(signature, cert.signature))
        return Bad("the certificate's signature is not 128 lowercase hex digits");
    return cert;
}

// The value after "WORD " on a line that must start so; nullopt otherwise.
std::optional<std::string_view> After(std::string_view line, std::string_view word) {
    // `<=` also refuses the bare word, which keeps line[word.size()] in bounds. "serial 2" gives
    // "2", "serial" gives nullopt, and "serial " gives an empty value that the field's own
    // conversion has to judge.
    if (line.size() <= word.size() || line.substr(0, word.size()) != word ||
        line[word.size()] != ' ')
        return std::nullopt;
    return line.substr(word.size() + 1);
}

}  // namespace

std::string KeyFingerprint(const PublicKey& key) {
    auto digest =
        HashBytes(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    // A failed hash yields a fixed text instead of an error, so two different keys can share this
    // result. Use fingerprints in messages and compare the keys themselves.
    if (!digest)
        return "(fingerprint unavailable)";
    return BytesToHex(digest->data(), 16);
}

std::string CertificateBody(const Certificate& cert) {
    // These exact bytes are what a root's signature covers. Changing the order, a word or a line
    // end here makes every certificate signed so far fail to verify.
    return std::string(kCertificateHeader) + "\nserial " + std::to_string(cert.serial) + "\nroot " +
           BytesToHex(cert.root.data(), cert.root.size()) + "\nkey " +
           BytesToHex(cert.key.data(), cert.key.size()) + "\nexpires " +
           FormatUtcTime(cert.expires) + "\n";
}

std::string FormatCertificateFile(const Certificate& cert) {
    return CertificateBody(cert) + std::string(kSignaturePrefix) +
           BytesToHex(cert.signature.data(), cert.signature.size()) + "\n";
}

std::string FormatCertificateLine(const Certificate& cert) {
    return std::string(kCertificateKeyword) + " " + std::to_string(cert.serial) + " " +
           BytesToHex(cert.root.data(), cert.root.size()) + " " +
           BytesToHex(cert.key.data(), cert.key.size()) + " " + FormatUtcTime(cert.expires) + " " +
           BytesToHex(cert.signature.data(), cert.signature.size());
}

platform::Expected<Certificate> ParseCertificateFile(std::string_view text) {
    // Checked before the split, so the number of lines collected below stays bounded.
    if (text.size() > kMaxKeyFileSize)
        return Bad("too large for a certificate");
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        // Each line must be closed by its LF, and the final LF adds no empty line, so a good file
        // gives exactly six. Empty text skips the loop and fails the count.
        if (lf == std::string_view::npos)
            return Bad("a certificate's lines end with LF; the last does not");
        lines.push_back(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    if (lines.size() != 6 || lines[0] != kCertificateHeader)
        return Bad("not a release key certificate (six lines, the first \"" +
                   std::string(kCertificateHeader) + "\")");
    const auto serial = After(lines[1], "serial");
    const auto root = After(lines[2], "root");
    const auto key = After(lines[3], "key");
    const auto expires = After(lines[4], "expires");
    const auto sig = After(lines[5], "signature");
    // "ed25519 " is eight characters; once it has matched, substr(8) below is in range and holds
    // only the digits.
    if (!serial || !root || !key || !expires || !sig || sig->substr(0, 8) != "ed25519 ")
        return Bad("expected the lines serial, root, key, expires and signature ed25519");
    auto cert = FromFields(*serial, *root, *key, *expires, sig->substr(8));
    if (!cert)
        return cert;
    // One spelling only: what the root signed is what the list's line rebuilds.
    if (FormatCertificateFile(*cert) != text)
        return Bad("the certificate is not in its one written form");
    return cert;
}

platform::Expected<Certificate> ParseCertificateLine(std::string_view line) {
    std::vector<std::string_view> f;
    size_t pos = 0;
    // Splits at every single space, so two spaces in a row produce an empty field: "a  b" gives
    // "a", "" and "b". The last field runs to the end of the line.
    for (;;) {
        const size_t space = line.find(' ', pos);
        f.push_back(line.substr(pos, space == std::string_view::npos ? space : space - pos));
        if (space == std::string_view::npos)
            break;
        pos = space + 1;
    }
    if (f.size() != 6 || f[0] != kCertificateKeyword)
        return Bad("expected \"certificate SERIAL ROOT KEY EXPIRES SIGNATURE\"");
    auto cert = FromFields(f[1], f[2], f[3], f[4], f[5]);
    // A failed conversion skips the comparison and its own error is returned below.
    if (cert && FormatCertificateLine(*cert) != line)
        return Bad("the certificate line is not in its one written form");
    return cert;
}

bool VerifyCertificateByItsRoot(const Certificate& cert) {
    // The root is taken from the certificate itself, so true means only that the two fit together.
    // Whether that root is a trusted one has to be checked separately, as VerifyListSigner does.
    return Verify(cert.root, CertificateBody(cert), cert.signature);
}

std::string FormatCertificateSerials(const CertificateSerials& serials) {
    std::string out = std::string(kSerialsHeader) + "\n";
    // The map yields its roots in ascending order, which ParseCertificateSerials insists on; an
    // unordered container would write records that cannot be read back.
    for (const auto& [root, serial] : serials)
        out += BytesToHex(root.data(), root.size()) + " " + std::to_string(serial) + "\n";
    return out;
}

platform::Expected<CertificateSerials> ParseCertificateSerials(std::string_view text) {
    CertificateSerials out;
    // The LF belongs to the compared head, so a longer first line is refused. The head alone is a
    // valid record with no roots.
    const std::string head = std::string(kSerialsHeader) + "\n";
    if (text.substr(0, head.size()) != head)
        return Bad("not a record of certificate serials");
    text.remove_prefix(head.size());
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        if (lf == std::string_view::npos)
            return Bad("the record of certificate serials is cut short");
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        PublicKey root{};
        // The root fills positions 0 to 63, the space is at 64 and the serial starts at 65, so the
        // shortest line with a serial has 66 characters. Testing the size first keeps line[64] in
        // bounds.
        const auto serial =
            line.size() > 65 && line[64] == ' ' ? ParseListNumber(line.substr(65)) : std::nullopt;
        // Roots in ascending order, each once: the record has one spelling.
        if (!serial || !KeyFromHex(line.substr(0, 64), root) ||
            (!out.empty() && !(out.rbegin()->first < root)))
            return Bad("the record of certificate serials is damaged");
        out.emplace(root, *serial);
    }
    return out;
}

}  // namespace trust
