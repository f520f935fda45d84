// The publisher's secret keys: the Ed25519 seed, signing with it, and its file.
// Only the publisher's tool holds one; a launcher knows public keys alone
// (publisherkey.h).
//
//     secret key file:  "ed25519-secret HEX64" (the 32-byte seed), mode 0600
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "trust/publisherkey.h"

namespace publish {

// The 32-byte private seed; wiped when destroyed.
class SecretKey {
  public:
    SecretKey() = default;
    explicit SecretKey(const std::array<uint8_t, 32>& seed) : seed_(seed) {}
    ~SecretKey();
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;

    const std::array<uint8_t, 32>& seed() const { return seed_; }

  private:
    std::array<uint8_t, 32> seed_{};
};

platform::Expected<SecretKey> GenerateSecretKey();
platform::Expected<trust::PublicKey> PublicKeyOf(const SecretKey& key);
platform::Expected<trust::Signature> Sign(const SecretKey& key, std::string_view message);

std::string FormatSecretKey(const SecretKey& key);
// A secret key file's whole text: one line, its LF optional.
platform::Expected<SecretKey> ParseSecretKey(std::string_view text);

// Files. The secret file is created with mode 0600 and never replaced; so is the
// public one (0644). Nothing is left behind when either cannot be written.
platform::Status WriteKeyPair(const std::string& secretPath, const std::string& publicPath,
                              const SecretKey& key, std::string_view comment = {});
platform::Expected<SecretKey> ReadSecretKeyFile(const std::string& path);

}  // namespace publish
