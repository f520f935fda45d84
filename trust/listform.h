// The strict reader the two signed lists share (signedlist.h, preloadlist.h). They
// differ in their first line and their fourth, so that neither is ever taken for
// the other, and a pre-load list holds nothing that belongs to a set's manifest.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace trust::listform {

enum class ListKind {
    kSet,      // update1.sig: line 4 is "manifest SIZE SHA256"
    kPreload,  // update1.pre: line 4 is "version N", given back through `version`
};

platform::Expected<SignedList> Parse(ListKind kind, std::string_view bytes, uint64_t* version);

}  // namespace trust::listform
