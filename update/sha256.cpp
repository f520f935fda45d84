/*
 * Turns a digest into lowercase hex text, the high half of each byte first.
 */
#include "update/sha256.h"

namespace trust {

std::string ToHex(const Digest& d) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace trust
