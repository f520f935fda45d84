// What the manifest check gives the run that follows it, owned by that run: the
// signed list it accepted (none without a trusted publisher key) and the manifest's
// copy fetched whole, to keep for the next start once the run has accepted it.
#pragma once

#include <optional>

#include "transfer/keptcopy.h"
#include "trust/signedlist.h"

namespace update {

struct RunSet {
    std::optional<trust::SignedList> list;
    // The served list has expired; `list` is the one accepted before, made for the
    // same manifest, and the installation is at its version: it plays as installed,
    // nothing is fetched.
    bool listExpired = false;
    // The list, or null for a set nobody signed.
    const trust::SignedList* List() const { return list ? &*list : nullptr; }
};

// The manifest as fetched: its bytes (at most the capacity asked for) and, when it
// came whole with validators, the copy to keep for the next start's conditional
// request (KeepFetchedManifest).
struct FetchedManifest {
    std::string text;
    std::optional<transfer::KeptCopy> fresh;
};

}  // namespace update
