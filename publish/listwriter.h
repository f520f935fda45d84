// Writing and signing the signed list and the pre-load list (the publisher's side
// of signedlist.h and preloadlist.h).
#pragma once

#include <string>

#include "platform/error.h"
#include "publish/secretkey.h"
#include "trust/preloadlist.h"
#include "trust/signedlist.h"

namespace publish {

// Everything before the signature line. Names and paths are encoded here; the
// manifest's bytes, the certificate and the mirrors come first after the header,
// the deltas and then the block hashes follow the files, and `unknownLines` are written as they
// are, last.
std::string WriteSignedListBody(const trust::SignedList& list);
// The whole signed file: the body and its signature line.
platform::Expected<std::string> SignList(const trust::SignedList& list, const SecretKey& key);

// The same for a pre-load list: the version after the header lines, then the
// certificate, the files and `unknownLines`.
std::string WritePreloadListBody(const trust::PreloadList& preload);
platform::Expected<std::string> SignPreloadList(const trust::PreloadList& preload,
                                                const SecretKey& key);

}  // namespace publish
