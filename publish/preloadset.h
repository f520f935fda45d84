// `orv-publish preload`: the pre-load list (update1.pre) of the version to come,
// written beside a served set whose update1.htm and update1.sig stay as they are.
// Its check is the served folder's (publishset.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "publish/secretkey.h"
#include "trust/certificate.h"
#include "trust/preloadlist.h"

namespace publish {

struct PreloadOptions {
    // Signing with a release key: its certificate, carried in the list.
    std::optional<trust::Certificate> certificate;
    // The served update1.sig may be signed under another root or by another
    // release key (the players' launchers follow the new one already).
    bool newKey = false;
};

struct PreloadOutcome {
    // Empty when update1.pre was written; otherwise why not, and nothing was.
    std::vector<platform::Error> problems;
    std::vector<std::string> warnings;
    uint64_t serial = 0;
    int version = 0;  // as the coming manifest writes it
    size_t files = 0;
    size_t entries = 0;
    uint64_t bytes = 0;  // of the files, as launchers download them
    int64_t expires = 0;
    trust::PublicKey signer{};
    std::optional<trust::Certificate> certificate;
};

// Lists in `dir`/update1.pre the files the coming manifest (the file at
// `nextManifest`, kept off the server until its release) brings beyond the served
// update1.htm, as they lie in `dir` already, with the version they bring; signed
// with `key`, expiring at `expires`, its serial one above the last pre-load list's
// (its own count, kept in update1.history beside the set's). Refuses, writing
// nothing, what `sign` would refuse of the coming set (a manifest some launcher
// could not work through, a missing file, an archive the launcher would refuse, a
// name published before with other contents), a coming manifest that brings no
// newer version, a lifetime `sign` refuses, and a signer the served update1.sig's
// launchers do not follow (without `newKey`). update1.htm and update1.sig are
// never written; the coming names go into update1.history.
PreloadOutcome PreloadComingSet(const std::string& dir, const std::string& nextManifest,
                                const SecretKey& key, int64_t now, int64_t expires,
                                const PreloadOptions& options);

}  // namespace publish
