// The patch files a manifest names, found with the launcher's own manifest reader,
// and the publisher's refusals of manifests some launcher could not work through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace publish {

// Every distinct file name of the manifest's version lines, in manifest order, as
// a launcher at any installed version would list them. Refused: a manifest the
// launcher refuses (over 8192 bytes, CR-only line ends: CheckManifestText), or
// refuses at some installed version (more than 512 files, a name over 63
// characters, a version Config.bin cannot hold); a name the launcher refuses to
// write (absolute once '_' becomes '/', a drive letter, a ".." component, one of
// the launcher's own names), and a name that a URL would not carry as it is ('%',
// '?' or '#').
platform::Expected<std::vector<std::string>> ManifestFileNames(std::string_view text);

}  // namespace publish
