/*
 * Counts and hashes bytes as they arrive, then compares the total and the digest with the listed
 * ones. After one refused Add, later ones are refused too and Finish reports the overrun.
 */
#include "update/contentcheck.h"

#include <string>

namespace trust {

namespace {

platform::Error NotPublished(const std::string& what) {
    return platform::Error(platform::Error::Kind::kNotPublished,
                           "its contents were not the published ones (" + what + ")");
}

}  // namespace

bool ContentCheck::Add(const void* data, size_t size) {
    // Subtracting avoids a sum that could wrap, as received_ never exceeds size_: with 100 listed
    // and 90 received, 10 more pass and 11 do not.
    if (overrun_ || size > size_ - received_) {
        overrun_ = true;
        return false;
    }
    hash_.Update(data, size);
    received_ += size;
    return true;
}

platform::Status ContentCheck::Finish() {
    if (overrun_)
        return NotPublished("longer than the listed " + std::to_string(size_) + " bytes");
    if (received_ != size_)
        return NotPublished(std::to_string(received_) + " bytes instead of the listed " +
                            std::to_string(size_));
    auto digest = hash_.Final();
    if (!digest)
        return std::move(digest).error();
    if (*digest != sha256_)
        return NotPublished("SHA-256 " + ToHex(*digest) + ", listed " + ToHex(sha256_));
    return {};
}

}  // namespace trust
