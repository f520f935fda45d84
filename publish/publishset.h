// The publisher's two jobs on a served folder (the one holding update1.htm and the
// files it names): sign it, writing update1.sig and update1.history, and check it
// as a launcher would. update1.htm and the patch files are only ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "publish/secretkey.h"
#include "trust/signedlist.h"

namespace publish {

constexpr char kManifestName[] = "update1.htm";

struct SignOutcome {
    // Empty when the folder was signed; otherwise why not, and nothing was written.
    std::vector<platform::Error> problems;
    std::vector<std::string> warnings;  // signed anyway
    uint64_t serial = 0;
    size_t files = 0;
    size_t entries = 0;
    size_t deltas = 0;                 // kept from the list it replaces
    std::vector<std::string> mirrors;  // as listed
};

// Signs `dir` with `key`, the list expiring at `expires` (seconds since 1970 UTC;
// at or before `now` it is signed with a warning). The serial is one more than the
// highest of the present update1.sig and the history. The present list's deltas
// are kept while their target is still what the set installs and their patch is
// in the folder as listed (each dropped one is a warning). Refuses, writing nothing:
// a manifest some launcher could not work through, a missing file, an archive the
// launcher would refuse, a name published before with other contents.
SignOutcome SignServedSet(const std::string& dir, const SecretKey& key, int64_t now,
                          int64_t expires);

struct SignOptions {
    // The mirror base URLs to list, in the order to try; nullopt keeps those of the
    // present list (a signing to push the expiry on must not drop them).
    std::optional<std::vector<std::string>> mirrors;
};
// The same, the list's mirrors as `options` say. A mirror URL the launcher would
// refuse (IsAcceptableMirrorUrl), a repeated one or more than kMaxMirrors is a
// problem.
SignOutcome SignServedSet(const std::string& dir, const SecretKey& key, int64_t now,
                          int64_t expires, const SignOptions& options);

// Every problem a launcher trusting `keys` would have with `dir` at time `now`,
// and more: each file's size and hash and each archive's entries are checked.
// Empty when the folder is sound.
std::vector<platform::Error> CheckServedSet(const std::string& dir,
                                            const std::vector<trust::PublicKey>& keys, int64_t now);

}  // namespace publish
