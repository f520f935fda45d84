// Fuzz target: the release key certificate's readers (its file and the signed
// list's line) and the record of accepted certificate serials. Any crash, sanitizer
// report or broken invariant is a bug.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trust/certificate.h"
#include "trust/listcheck.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool Same(const trust::Certificate& a, const trust::Certificate& b) {
    return a.serial == b.serial && a.root == b.root && a.key == b.key && a.expires == b.expires &&
           a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Each form has one spelling: what reads back writes the same bytes, and the
    // other form of it reads back to the same certificate.
    if (auto cert = trust::ParseCertificateFile(bytes)) {
        Check(trust::FormatCertificateFile(*cert) == bytes, "file form not canonical");
        auto line = trust::ParseCertificateLine(trust::FormatCertificateLine(*cert));
        Check(line && Same(*line, *cert), "line form does not read back");
        (void)trust::VerifyCertificateByItsRoot(*cert);
    }
    if (auto cert = trust::ParseCertificateLine(bytes)) {
        Check(trust::FormatCertificateLine(*cert) == bytes, "line form not canonical");
        auto file = trust::ParseCertificateFile(trust::FormatCertificateFile(*cert));
        Check(file && Same(*file, *cert), "file form does not read back");
    }
    if (auto serials = trust::ParseCertificateSerials(bytes))
        Check(trust::FormatCertificateSerials(*serials) == bytes, "serials not canonical");

    // The signer of arbitrary bytes taken as a list: never accepted without a
    // trusted root, whatever certificate line they carry.
    trust::SignerProblem why{};
    Check(!trust::VerifyListSigner(bytes, {}, 0, {}, &why), "a signer with no trusted root");
    return 0;
}
