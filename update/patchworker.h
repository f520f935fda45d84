// The patch worker: downloads, unpacks and records each listed version.
#pragma once

#include <cstddef>

// UnderscoreToSlash and IsSafeLocalName, the name rules the worker applies.
#include "unzip/localname.h"

class IPatchWindow;
namespace update {
struct RunSet;
}

// The thread procedure; always 1. Runs every step of an update on the calling
// thread and talks to the window only through `dialog`; `set` is what the manifest
// check accepted (the signed list).
unsigned PatchWorker(IPatchWindow* dialog, const update::RunSet& set);

// Applies the version caption format (Settings.txt line 13) to major and minor.
// Only integer conversions (d i o u x X, at most two) take the two ints; a format
// that asks for anything else is copied literally. Always NUL-terminated.
void FormatVersionCaption(const char* format, int major, int minor, char* out, size_t size);
