// How names from the update server and from archive entries become paths in the
// installation directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// Turns every '_' of text into '/', in place (server name to relative path).
void UnderscoreToSlash(char* text);

// True when the relative name stays inside the installation directory: not absolute
// (no '/' or '\' first), no drive letter ("C:"), no ".." component (between '/' or
// '\'), no NUL byte.
bool IsSafeLocalName(std::string_view name);

namespace unzip {

// Whether the launcher unpacks a patch file of this (server or local) name: one
// that ends in "zip", in any case, after at least one other character.
bool IsArchiveName(std::string_view name);

// Why a name is not safe (see IsSafeLocalName); nullptr when it is.
const char* UnsafeNameReason(std::string_view name);

// How the names stored in an archive become paths.
enum class NameRule {
    kInstalled,  // the launcher's: '_' and '\' separate directories
    kStored,     // as stored: only '/' separates
};

// An entry name as a path below the destination.
struct LocalName {
    std::string path;        // empty and "." components dropped; "" when it names nothing
    bool directory = false;  // the name ends in a separator: a directory entry
};

// The path an entry name stands for under `rule`, or why it is refused. An empty name
// names nothing (the entry is skipped). The refusal's context is the name after the
// separators were mapped.
platform::Expected<LocalName> MapEntryName(std::string_view stored, NameRule rule);

// The name under which the installation knows a path: components compared without
// regard to ASCII case, empty and "." components dropped. Two paths with one key are
// one file.
std::string TargetKey(std::string_view path);

}  // namespace unzip
