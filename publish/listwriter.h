// Writing and signing the signed list (the publisher's side of signedlist.h).
#pragma once

#include <string>

#include "platform/error.h"
#include "publish/secretkey.h"
#include "trust/signedlist.h"

namespace publish {

// Everything before the signature line. Names and paths are encoded here; the
// manifest's bytes, the certificate and the mirrors come first after the header,
// the deltas and then the block hashes follow the files, and `unknownLines` are written as they
// are, last.
std::string WriteSignedListBody(const trust::SignedList& list);
// The whole signed file: the body and its signature line.
platform::Expected<std::string> SignList(const trust::SignedList& list, const SecretKey& key);

}  // namespace publish
