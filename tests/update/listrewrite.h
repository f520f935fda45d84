// A served update1.sig (or update1.pre) rewritten and signed again with a secret
// key file: what an older orv-publish wrote (no manifest bytes), or a list the tool
// now refuses to make (one about to expire, or expired).
#pragma once

#include <functional>
#include <string>

#include "trust/preloadlist.h"
#include "trust/signedlist.h"

namespace update_test {

void RewriteList(const std::string& listPath, const std::string& secretKeyPath,
                 const std::function<void(trust::SignedList&)>& change);

void RewritePreloadList(const std::string& listPath, const std::string& secretKeyPath,
                        const std::function<void(trust::PreloadList&)>& change);

// The list as orv-publish wrote it before lists carried the manifest's bytes.
inline void WithoutManifestBytes(trust::SignedList& list) {
    list.manifestBytes.reset();
}

}  // namespace update_test
