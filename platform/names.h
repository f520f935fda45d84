// Names in the installation directory: matched without regard to ASCII case, as
// on the game's original file system.
#pragma once

#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace platform {

// Names in the installation match without regard to ASCII case; other bytes (a
// CP949 name's, say) match only themselves, whatever the user's locale.
std::string LowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Resolves a relative name against `base` one component at a time, matching each
// component without regard to ASCII case, as the game's original file system did.
// An existing component is used with its stored spelling; from the first component
// that exists in no spelling on, the rest is taken as written. Absolute names are
// returned unchanged. The result is `base`-relative when `base` is ".".
std::string ResolveName(std::string_view name, std::string_view base = ".");

}  // namespace platform
