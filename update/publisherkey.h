// Publisher keys: Ed25519 (RFC 8032) through OpenSSL 3, their one-line text forms
// and the sets of keys a launcher trusts.
//
//     public key file:  "ed25519 HEX64" and optionally a space and a comment
//     secret key file:  "ed25519-secret HEX64" (the 32-byte seed), mode 0600
//     publisher.pub:    one public key line per trusted key; blank lines and
//                       lines starting with '#' are skipped
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace trust {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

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
platform::Expected<PublicKey> PublicKeyOf(const SecretKey& key);
platform::Expected<Signature> Sign(const SecretKey& key, std::string_view message);
// True only when `signature` is `key`'s over exactly `message`.
bool Verify(const PublicKey& key, std::string_view message, const Signature& signature);

// "ed25519 HEX64\n", or with " comment" before the LF (a comment without control
// characters; others are dropped).
std::string FormatPublicKey(const PublicKey& key, std::string_view comment = {});
std::string FormatSecretKey(const SecretKey& key);

// One public key line without its LF (a CR before it is tolerated: the file may
// have been edited elsewhere). Hex digits in either case.
platform::Expected<PublicKey> ParsePublicKeyLine(std::string_view line);
// A secret key file's whole text: one line, its LF optional.
platform::Expected<SecretKey> ParseSecretKey(std::string_view text);

// The keys of a publisher.pub text; a line that is none of key, blank or comment
// refuses the whole file, with its line number. Repeated keys are kept once.
platform::Expected<std::vector<PublicKey>> ParseTrustedKeys(std::string_view text);
// Keys given as one string (the build's ORV_PUBLISHER_KEYS): 64-digit hex keys
// separated by spaces, commas or semicolons; a word "ed25519" before a key is
// allowed, so that a public key file's line can be pasted. Empty gives none.
platform::Expected<std::vector<PublicKey>> ParseKeyList(std::string_view list);

// Files. The secret file is created with mode 0600 and never replaced; so is the
// public one (0644). Nothing is left behind when either cannot be written.
platform::Status WriteKeyPair(const std::string& secretPath, const std::string& publicPath,
                              const SecretKey& key, std::string_view comment = {});
platform::Expected<SecretKey> ReadSecretKeyFile(const std::string& path);
// A public key file or a publisher.pub: the keys it holds, perhaps none. A missing
// file is an error whose code() is ENOENT.
platform::Expected<std::vector<PublicKey>> ReadTrustedKeysFile(const std::string& path);

}  // namespace trust
