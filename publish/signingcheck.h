// What `orv-publish sign` checks before it replaces a served list, beyond the set
// itself: that the list will live long enough, that the certificate fits the key,
// that the signer is the one launchers saw before, and names that become folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/certificate.h"
#include "trust/signedlist.h"

namespace publish {

struct SigningChecks {
    std::vector<platform::Error> problems;  // refused
    std::vector<std::string> warnings;      // signed anyway
};

// An expiry in the past or under a day from `now` is refused; under a week warns.
void CheckListLifetime(int64_t now, int64_t expires, SigningChecks& out);

// A certificate that is not for `key`, not signed by its root, or expiring within
// a day is refused; one expiring before the list warns.
void CheckCertificateForSigning(const trust::Certificate& cert, const trust::PublicKey& key,
                                int64_t now, int64_t expires, SigningChecks& out);

// The present list (`previousBytes`, read as `previous`) against the new signer:
// `key`, a release key when `cert` is given, else a root. Another root, or
// another release key, is refused unless `newKey`; a certificate serial below the
// present list's (same root) always is. Replacing a root-signed list with a
// release key's warns: launchers from before release keys refuse it.
void CheckSignerChange(std::string_view previousBytes, const trust::SignedList& previous,
                       const trust::PublicKey& key, const std::optional<trust::Certificate>& cert,
                       bool newKey, SigningChecks& out);

// A warning for each plain (not archive) file whose '_' the launcher turns into a
// folder, naming the path it installs.
void WarnUnderscoreNames(const std::vector<std::string>& names, SigningChecks& out);

}  // namespace publish
