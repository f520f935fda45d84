// The user's locale, as the numeric locale identifier the language rule expects.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// From LC_ALL, else LC_MESSAGES, else LANG. "C", "POSIX", unset and unknown
// locales give 0x0409 (English, United States).
uint32_t UserDefaultLocaleId();

// The mapping itself, for a locale name such as "pt_BR.UTF-8" or "es@euro".
uint32_t LocaleIdFromName(std::string_view name);

}  // namespace platform
