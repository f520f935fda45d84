// The list an installation accepted before, standing in for a served one that has
// expired (expiredplay.h says when the installation may play on with it).
#pragma once

#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/publisherkey.h"
#include "trust/signedlist.h"

namespace update {

// The list this installation last accepted, checked as it stood when it was kept
// (the file's time): signed by one of `keys`, readable, made for `manifest`'s exact
// bytes. Fails with why it cannot stand in for the expired one.
platform::Expected<trust::SignedList> KeptListForManifest(
    std::string_view manifest, const std::vector<trust::PublicKey>& keys);

}  // namespace update
