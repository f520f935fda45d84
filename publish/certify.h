// Making release key certificates with a root key: the serial counter kept beside
// the root key and the certificate file. Only the publisher's tool certifies; a
// launcher reads certificates with trust/certificate.h.
//
//     counter file ROOT.key.serial:  "orv-certificate-counter 1", "last N", each with LF
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "publish/secretkey.h"
#include "trust/certificate.h"

namespace publish {

// A certificate of `release` by `root`, signed.
platform::Expected<trust::Certificate> MakeCertificate(const SecretKey& root,
                                                       const trust::PublicKey& release,
                                                       uint64_t serial, int64_t expires);

// The counter beside a root key file: its path with ".serial" added.
std::string CertificateCounterPath(const std::string& rootKeyPath);

// Certifies `release` with the root key of `rootKeyPath` (already read as `root`),
// with the serial one above the counter's (1 without one), and writes the
// certificate to `outPath`, which must not exist. The counter is advanced first: a
// number skipped is harmless, two certificates of one serial are not.
platform::Expected<trust::Certificate> CertifyReleaseKey(const std::string& rootKeyPath,
                                                         const SecretKey& root,
                                                         const trust::PublicKey& release,
                                                         const std::string& outPath,
                                                         int64_t expires);

// A certificate file, read and checked against the root it names.
platform::Expected<trust::Certificate> ReadCertificateFile(const std::string& path);

}  // namespace publish
