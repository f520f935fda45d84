// Texts from the settings files for display.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Valid UTF-8 is returned as it is; anything else is decoded from code page 949
// (the Korean ANSI code page), bytes that do not decode becoming U+FFFD.
std::string ToDisplayUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF): the texts ToDisplayUtf8 returns as they are.
bool IsValidUtf8(std::string_view bytes);

}  // namespace platform
