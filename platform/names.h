// Names in the installation directory: matched without regard to ASCII case, as
// on the game's original file system.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace platform {

// Names in the installation match without regard to ASCII case; other bytes (a
// CP949 name's, say) match only themselves, whatever the user's locale.
std::string LowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view head);

// Resolves a relative name against `base` one component at a time, matching each
// component without regard to ASCII case, as the game's original file system did.
// An existing component is used with its stored spelling; from the first component
// that exists in no spelling on, the rest is taken as written. Absolute names are
// returned unchanged. The result is `base`-relative when `base` is ".".
std::string ResolveName(std::string_view name, std::string_view base = ".");

// StatName for many names at once (relative to `base`): for each, the stat of
// what it names, none where it names nothing. One listing of each folder they are
// in serves them all.
std::vector<std::optional<struct stat>> StatNames(const std::vector<std::string>& names,
                                                  std::string_view base = ".");

// Where a name of the installation leads, as one lookup found it.
struct Located {
    std::string path;  // resolved (see ResolveName)
    bool exists = false;
    mode_t mode = 0;  // stat()'s, when it exists
};

// ResolveName, then stat() of what it names: 0 with `st` filled, or the errno of
// the failed stat (ENOENT, without another look, when no spelling of the name is
// there). The resolved name goes to `resolved` when given. The lookup's own stat of
// the last component serves when it is no symbolic link.
int StatName(std::string_view name, struct stat& st, std::string* resolved = nullptr,
             std::string_view base = ".");

// The launcher's own names, which no patch may bring: ".orv-*" (the record of
// installed files, the kept parts, the kept copies, the lock), "*.orv-part"
// (temporaries), "orv-launcher.*" (log, settings, accepted list), "orv-game.log"
// and "publisher.pub". The first component of the relative `path` (between '/' or
// '\') that is one, without regard to ASCII case; empty when none is.
std::string_view LauncherNamePart(std::string_view path);
// Why `path` is refused for holding one of those names; "" when it does not.
std::string LauncherNameReason(std::string_view path);

}  // namespace platform
