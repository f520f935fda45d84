// The publisher's two jobs on a served folder (the one holding update1.htm and the
// files it names): sign it, writing update1.sig and update1.history, and check it
// as a launcher would. update1.htm and the patch files are only ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "publish/blockfiles.h"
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
    size_t blockFiles = 0;             // block hash files listed
    std::vector<std::string> mirrors;  // as listed
    int64_t expires = 0;
    trust::PublicKey signer{};                      // the key whose signature is on the list
    std::optional<trust::Certificate> certificate;  // when that is a release key
};

// The least time a list is signed for, and under which signing warns: launchers
// refuse an expired list, and a list about to expire locks players out as soon as
// one signing is missed.
constexpr int64_t kMinListLifetime = 86400;
constexpr int64_t kShortListLifetime = 7 * 86400;

// Signs `dir` with `key`, the list expiring at `expires` (seconds since 1970 UTC;
// refused under kMinListLifetime from `now`, a warning under kShortListLifetime).
// The list carries the manifest's exact bytes. The serial is one more than the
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
    // Signing with a release key: its certificate (for the key signing), carried in
    // the list. Without one the key signs as a root.
    std::optional<trust::Certificate> certificate;
    // The present list may be replaced even when another root or another release
    // key signed it (a new root in the players' publisher.pub, or a release key
    // replaced by a new certificate).
    bool newKey = false;
    // Which files and entries get block hashes, and their block size.
    BlockOptions blocks;
};
// The same, as `options` say. Every served file and archive entry of
// `options.blocks.from` bytes or more gets block hashes: a block file beside the
// manifest (written before the list) and a `blocks` line. A certificate that is not for `key`, not
// signed by its root, or that expires within kMinListLifetime is a problem; so is a present list
// signed under another root or by another release key without `newKey`, or under a certificate of a
// higher serial from the same root. A mirror URL the launcher would refuse (IsAcceptableMirrorUrl),
// a repeated one or more than kMaxMirrors is a problem.
SignOutcome SignServedSet(const std::string& dir, const SecretKey& key, int64_t now,
                          int64_t expires, const SignOptions& options);

// Every problem a launcher trusting `keys` (roots) would have with `dir` at time `now`,
// and more: each file's size and hash and each archive's entries are checked.
// Empty when the folder is sound.
struct ServedListInfo {
    uint64_t serial = 0;
    int64_t expires = 0;
    std::optional<trust::PublicKey> signer;  // when a trusted root or release key signed it
    std::optional<trust::Certificate> certificate;
};
// `info`, when given, receives what the list says of itself once it reads.
std::vector<platform::Error> CheckServedSet(const std::string& dir,
                                            const std::vector<trust::PublicKey>& keys, int64_t now,
                                            ServedListInfo* info = nullptr);

// The pre-load list (update1.pre), when the folder has one.
struct ServedPreloadInfo {
    bool present = false;
    uint64_t serial = 0;
    int version = 0;  // as written
    int64_t expires = 0;
};
// What a launcher trusting `keys` would refuse of `dir`/update1.pre at `now` (its
// signer, form, expiry), every listed file's size and SHA-256 and each archive's
// entries, and a list whose version the served update1.htm brings already (stale:
// launchers fetch nothing from it, and it only costs them a request). Nothing when
// the folder has no update1.pre.
std::vector<platform::Error> CheckServedPreload(const std::string& dir,
                                                const std::vector<trust::PublicKey>& keys,
                                                int64_t now, ServedPreloadInfo* info = nullptr);

}  // namespace publish
