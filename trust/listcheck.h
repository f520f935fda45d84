// The launcher's checks of a signed list, one call each so that each refusal can
// be reported with its own text: the signature (before anything else is trusted),
// the expiry, the binding to the manifest's bytes, and rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/publisherkey.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"

namespace trust {

// The last line must be the signature, over every byte before it, by any one of
// `keys`. Needs no parse, so it can run before the parser sees the bytes.
platform::Status VerifyListSignature(std::string_view bytes, const std::vector<PublicKey>& keys);

// Refused when the list expires at or before `now` (seconds since 1970 UTC; the
// clock at the start of the run).
platform::Status CheckListExpiry(const SignedList& list, int64_t now);

// The manifest as served, every byte of it (not only what an old launcher reads).
platform::Status CheckListManifest(const SignedList& list, std::string_view manifest);

// What a launcher remembers of the newest list it accepted.
struct AcceptedList {
    uint64_t serial = 0;
    Digest sha256{};  // of the whole list file
};

// Refuses a list older than the last accepted one, or of the same serial with other
// bytes. Without a last one every list passes.
platform::Status CheckListRollback(const std::optional<AcceptedList>& last, uint64_t serial,
                                   const Digest& listSha256);

// Its file form: "orv-accepted-list 1", "serial N", "sha256 HEX", each with LF.
std::string FormatAcceptedList(const AcceptedList& accepted);
platform::Expected<AcceptedList> ParseAcceptedList(std::string_view text);

}  // namespace trust
