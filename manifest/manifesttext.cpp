/*
 * Decides whether fetched manifest bytes may be worked through. The size limit counts the bytes as
 * fetched, while the search for stray CRs ends where a text-mode read would, so what follows a NUL
 * is not looked at.
 */
#include "manifest/manifesttext.h"

#include <string>

#include "platform/ascii.h"

namespace manifest {

size_t ManifestTextLength(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0' && text[n] != '\x1A')
        ++n;
    return n;
}

platform::Status CheckManifestText(std::string_view text) {
    using Kind = platform::Error::Kind;
    if (text.size() > kManifestSize)
        return platform::Error(
            Kind::kBadData, "update1.htm is more than " + std::to_string(kManifestSize) + " bytes");
    const size_t len = ManifestTextLength(text.data(), text.size());
    int line = 1;
    bool afterCr = false;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n') {
            ++line;
            afterCr = false;
        } else if (text[i] == '\r') {
            // Stays set until the next LF, white space included: "a\r \r\n" passes, while "a\rb"
            // is refused at the b.
            afterCr = true;
        } else if (afterCr && !platform::IsAsciiSpace(text[i])) {
            return platform::Error(Kind::kBadData,
                                   "a CR without an LF ends a line there; lines must end in LF "
                                   "or CR LF")
                .In("update1.htm line " + std::to_string(line));
        }
    }
    return {};
}

}  // namespace manifest
