// Publisher keys as a launcher knows them: Ed25519 (RFC 8032) public keys through
// OpenSSL 3, their one-line text form, the sets of keys a launcher trusts and the
// check of a signature. The secret side is the publisher's (secretkey.h).
//
//     public key file:  "ed25519 HEX64" and optionally a space and a comment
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

// Key files are one line; publisher.pub a handful. Anything larger is not one.
constexpr uint64_t kMaxKeyFileSize = 64 * 1024;

// True only when `signature` is `key`'s over exactly `message`.
bool Verify(const PublicKey& key, std::string_view message, const Signature& signature);

// "ed25519 HEX64\n", or with " comment" before the LF (a comment without control
// characters; others are dropped).
std::string FormatPublicKey(const PublicKey& key, std::string_view comment = {});

// One public key line without its LF (a CR before it is tolerated: the file may
// have been edited elsewhere). Hex digits in either case.
platform::Expected<PublicKey> ParsePublicKeyLine(std::string_view line);

// The keys of a publisher.pub text; a line that is none of key, blank or comment
// refuses the whole file, with its line number. Repeated keys are kept once.
platform::Expected<std::vector<PublicKey>> ParseTrustedKeys(std::string_view text);
// Keys given as one string (the build's ORV_PUBLISHER_KEYS): 64-digit hex keys
// separated by spaces, commas or semicolons; a word "ed25519" before a key is
// allowed, so that a public key file's line can be pasted. Empty gives none.
platform::Expected<std::vector<PublicKey>> ParseKeyList(std::string_view list);

// A public key file or a publisher.pub: the keys it holds, perhaps none. A missing
// file is an error whose code() is ENOENT.
platform::Expected<std::vector<PublicKey>> ReadTrustedKeysFile(const std::string& path);

}  // namespace trust
