// Adding delta patches to a signed served folder (`orv-publish delta`): for each
// large file the set installs, a patch from each earlier installation's copy that
// differs, kept when it is less than half the file, written beside update1.htm
// under a name never used for other bytes and listed in a re-signed update1.sig.
// update1.htm and the set's files are only read; the full files stay, so that a
// launcher without a usable delta (or an old one) still updates.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "publish/deltamake.h"
#include "publish/secretkey.h"

namespace publish {

struct DeltaPublishOptions {
    // Installations at earlier versions (their Config.bin says which).
    std::vector<std::string> trees;
    // Files smaller than this are not worth a patch.
    uint64_t minSize = 4 << 20;
    // Only trees at one of the last this many versions below the manifest's target
    // (or between them): older installations are few and take the full files.
    int versions = 3;
    int level = kDefaultDeltaLevel;
    // The new list's expiry; the present one's when not given.
    std::optional<int64_t> expires;
    // Told one line per tree and per file considered: made, or skipped and why.
    std::function<void(const std::string&)> note;
};

struct DeltaOutcome {
    // Empty when done; otherwise why not, and neither the list nor the history
    // was written (nor any patch left behind).
    std::vector<platform::Error> problems;
    std::vector<std::string> warnings;
    uint64_t serial = 0;  // of the new list; 0 when the list was left as it was
    size_t added = 0;
    size_t listed = 0;  // deltas in the list now
};

// `dir` must hold a list signed by `key` for its present update1.htm (what
// `orv-publish sign` writes). The new list keeps everything of the old one, adds
// the new deltas and takes the next serial; nothing is written when no delta was
// added and no expiry given.
DeltaOutcome PublishDeltas(const std::string& dir, const SecretKey& key, int64_t now,
                           const DeltaPublishOptions& options);

// The served name of a patch: the installed path with '_' for '/' (reduced to the
// characters a patch name may hold), then 16 hex digits of the patch's SHA-256 and
// ".zst". Two patches of other bytes never share a name.
std::string PatchNameFor(const std::string& path, const trust::Digest& patchSha256);

}  // namespace publish
