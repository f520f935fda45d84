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

// The newest version (after the x10 rule) the manifest's version lines write, as
// a launcher reads them; 0 for none.
int ManifestNewestVersion(std::string_view text);

// What the manifest `next` brings to an installation at the newest version of
// `served` (the manifest served now; empty when there is none): the distinct file
// names of its newer version lines, in manifest order, and its newest version.
struct ComingSet {
    std::vector<std::string> names;
    int version = 0;  // after the x10 rule
    int written = 0;  // as its line writes it
};
// Refused: a `next` that ManifestFileNames refuses, one that brings no version
// newer than `served`'s, and one whose first line would send an installation at
// `served`'s version to reinstall.
platform::Expected<ComingSet> ComingFiles(std::string_view next, std::string_view served);

}  // namespace publish
