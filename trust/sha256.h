// SHA-256 over OpenSSL's EVP interface: incremental (for bytes that stream in from
// a download) and over whole files, and the lowercase hex form used in lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace trust {

using Digest = std::array<uint8_t, 32>;

// Lowercase hex of a digest (64 characters).
std::string ToHex(const Digest& d);
// Lowercase hex of any bytes.
std::string BytesToHex(const uint8_t* data, size_t size);
// Decodes exactly `size` bytes from 2 * size hex digits. Lists write lowercase
// only, so uppercase digits are refused unless `anyCase`.
bool HexToBytes(std::string_view hex, uint8_t* out, size_t size, bool anyCase = false);
// A 64-digit lowercase hex digest; nullopt for anything else.
std::optional<Digest> DigestFromHex(std::string_view hex);

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // The digest of everything added since construction or the last Final; starts
    // over afterwards. Fails only when OpenSSL did (out of memory).
    platform::Expected<Digest> Final();
    // The digest of everything added so far, without ending the hash.
    platform::Expected<Digest> SoFar() const;

  private:
    void Start();

    void* ctx_;  // EVP_MD_CTX, kept out of this header
    bool failed_ = false;
};

platform::Expected<Digest> HashBytes(std::string_view bytes);

struct FileHash {
    uint64_t size = 0;
    Digest sha256{};
};

// Reads the file 64 KB at a time (the fastest read size for OpenSSL's SHA-256);
// `also`, when given, sees the same bytes in order (another hash of them).
platform::Expected<FileHash> HashFile(const std::string& path,
                                      const std::function<void(const uint8_t*, size_t)>& also = {});

}  // namespace trust
