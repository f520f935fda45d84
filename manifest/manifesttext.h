// The manifest (update1.htm) as text: its largest size, how it splits into lines
// the way a text-mode read gives them, and the forms a launcher refuses to work
// through.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace manifest {

// The longest manifest; a longer one is refused (CheckManifestText), and no more of
// its body is fetched than shows that it is longer.
constexpr size_t kManifestSize = 8192;

// A text-mode read takes at most this many characters of a line at once.
constexpr size_t kManifestLinePiece = 1022;

// The text-mode view of a manifest: everything before its first NUL or 0x1A.
size_t ManifestTextLength(const char* text, size_t size);

// Calls `fn(line, notFirstLine)` for each line of a manifest text the way a
// text-mode read of it gives them: the text ends at its first NUL or 0x1A byte,
// lines end at LF (which is removed; a CR stays), a longer line comes in pieces of
// at most kManifestLinePiece characters. Stops early and returns false when fn
// returns false.
template <typename Fn>
bool ForEachManifestLine(const char* text, size_t size, Fn&& fn);

// Whether fetched manifest bytes may be worked through (kBadData with the reason
// when not): at most kManifestSize bytes, since one cut there could record a
// version without its file; and no line that a CR alone ends, followed on the same
// line by more than white space (CR-only line ends would read as one line). A CR
// before the LF, or before nothing but white space, stays part of its line.
platform::Status CheckManifestText(std::string_view text);

template <typename Fn>
bool ForEachManifestLine(const char* text, size_t size, Fn&& fn) {
    size_t len = ManifestTextLength(text, size);
    size_t pos = 0;
    int notFirst = 0;
    char line[kManifestLinePiece + 1];
    while (pos < len) {
        size_t n = 0;
        while (n < kManifestLinePiece && pos + n < len) {
            if (text[pos + n++] == '\n')
                break;
        }
        size_t keep = n;
        if (keep > 0 && text[pos + keep - 1] == '\n')
            --keep;
        for (size_t i = 0; i < keep; ++i)
            line[i] = text[pos + i];
        line[keep] = '\0';
        pos += n;
        if (!fn(static_cast<const char*>(line), notFirst))
            return false;
        notFirst = 1;
    }
    return true;
}

}  // namespace manifest
