// SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace trust {

using Digest = std::array<uint8_t, 32>;

// Lowercase hex of a digest (64 characters).
std::string ToHex(const Digest& d);
}  // namespace trust
