/*
 * Issues certificates that bind a release key to a root key, and reads them back. The last serial
 * used is kept in a counter file beside the root key; certifying reads it, signs with the next
 * number, stores that number and then creates the certificate file. That order, together with
 * never overwriting a certificate, keeps a serial from being given out again when a step fails
 * halfway.
 */
#include "publish/certify.h"

#include <unistd.h>

#include <cerrno>

#include "platform/wholefile.h"
#include "trust/listtext.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kCounterHead = "orv-certificate-counter 1\nlast ";

// A missing counter counts as 0, so the first serial is 1. A counter that exists but cannot be
// read or parsed is an error, since starting again at 0 would hand out used serials.
platform::Expected<uint64_t> ReadCounter(const std::string& path) {
    auto text = platform::ReadWholeFile(path, trust::kMaxKeyFileSize);
    if (!text) {
        if (text.error().code() == ENOENT)
            return uint64_t{0};
        return std::move(text).error();
    }
    std::string_view t = *text;
    // An empty file already differs from the head, so back() is not called on it. The head itself
    // ends in a space, so text that passes both tests is longer than the head and the length below
    // cannot wrap.
    if (t.substr(0, kCounterHead.size()) != kCounterHead || t.back() != '\n')
        return platform::Error(Kind::kBadData, "not a certificate counter").In(path);
    // Takes what stands between the head and the final LF: "last 7" and an LF give "7".
    const auto last =
        trust::ParseListNumber(t.substr(kCounterHead.size(), t.size() - kCounterHead.size() - 1));
    if (!last)
        return platform::Error(Kind::kBadData, "the certificate counter is damaged").In(path);
    return *last;
}

platform::Status CreateNew(const std::string& path, std::string_view bytes) {
    platform::Status made = platform::CreateNewFile(path, bytes, 0644);
    if (!made && made.error().code() == EEXIST)
        return platform::Error(Kind::kIo, "already exists; a certificate is never replaced")
            .In(path);
    return made;
}

}  // namespace

platform::Expected<trust::Certificate> MakeCertificate(const SecretKey& root,
                                                       const trust::PublicKey& release,
                                                       uint64_t serial, int64_t expires) {
    auto rootPublic = PublicKeyOf(root);
    if (!rootPublic)
        return std::move(rootPublic).error();
    trust::Certificate cert;
    cert.serial = serial;
    cert.root = *rootPublic;
    cert.key = release;
    cert.expires = expires;
    // The signature is made over the body built from the fields above, so they must be set before
    // this.
    auto sig = Sign(root, trust::CertificateBody(cert));
    if (!sig)
        return std::move(sig).error();
    cert.signature = *sig;
    return cert;
}

std::string CertificateCounterPath(const std::string& rootKeyPath) {
    return rootKeyPath + ".serial";
}

platform::Expected<trust::Certificate> CertifyReleaseKey(const std::string& rootKeyPath,
                                                         const SecretKey& root,
                                                         const trust::PublicKey& release,
                                                         const std::string& outPath,
                                                         int64_t expires) {
    const std::string counterPath = CertificateCounterPath(rootKeyPath);
    auto last = ReadCounter(counterPath);
    if (!last)
        return std::move(last).error();
    if (*last >= trust::kMaxListNumber)
        return platform::Error(Kind::kBadData, "the serial cannot go higher").In(counterPath);
    // Checked early so that a name already taken costs no serial. CreateNew still refuses a file
    // that appears after this check.
    if (access(outPath.c_str(), F_OK) == 0)
        return platform::Error(Kind::kIo, "already exists; a certificate is never replaced")
            .In(outPath);
    auto cert = MakeCertificate(root, release, *last + 1, expires);
    if (!cert)
        return cert;
    // With a counter of 7 the certificate gets 8 and 8 is stored here; if writing the certificate
    // then fails, the next run uses 9.
    if (auto s = platform::ReplaceFile(
            counterPath, std::string(kCounterHead) + std::to_string(cert->serial) + "\n", 0600);
        !s)
        return std::move(s).error();
    if (auto s = CreateNew(outPath, trust::FormatCertificateFile(*cert)); !s)
        return std::move(s).error();
    return cert;
}

platform::Expected<trust::Certificate> ReadCertificateFile(const std::string& path) {
    auto text = platform::ReadWholeFile(path, trust::kMaxKeyFileSize);
    if (!text)
        return std::move(text).error();
    auto cert = trust::ParseCertificateFile(*text);
    if (!cert)
        return std::move(cert).error().In(path);
    if (!trust::VerifyCertificateByItsRoot(*cert))
        return platform::Error(Kind::kBadData,
                               "not signed by the root it names (damaged or altered)")
            .In(path);
    return cert;
}

}  // namespace publish
