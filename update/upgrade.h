// The update manifest: which patch files the installation lacks and the version
// it reaches once they are in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "update/manifestfetch.h"

class INoticeLayout;
class IPatchWindow;

constexpr int kMaxUpgradeFiles = 512;
constexpr int kUpgradeNameSize = 64;
// Config.bin keeps a version in a signed 16-bit field: a listed version must fit.
constexpr int kMinListedVersion = 1;
constexpr int kMaxListedVersion = 32767;

class CUpgrade {
  public:
    CUpgrade() { Reset(); }
    virtual ~CUpgrade() = default;

    // Empties the list; nTargetVersion becomes 0.
    void Reset();
    // Appends a file; always 1. A name that does not fit an entry, or a file past
    // the table's end, is not stored cut: it marks the list as overflowed.
    int AddFile(const char* name, int version);
    // One manifest line without its LF. 0 when the installation is too old to be
    // patched (the user has been told), 1 otherwise. `window` may be null.
    int ParseLine(const char* line, int installedVersion, int notFirstLine, INoticeLayout* window);

    char szFileNames[kMaxUpgradeFiles][kUpgradeNameSize];
    // As written on the manifest line (before the x10 rule).
    int nFileVersions[kMaxUpgradeFiles];
    int nTargetVersion;
    int nFileCount;
    // Set when the manifest named a file that the table cannot hold; such a list
    // must not be worked through (a later version would be recorded without it).
    int bOverflow;
    // Set when a line newer than the installation carries a version (after the x10
    // rule) outside kMinListedVersion..kMaxListedVersion: it would be recorded cut
    // to 16 bits, and every later run would find the installation in a state no
    // manifest describes. Such a line lists nothing and raises no target.
    int bBadVersion;
    // Why the list must not be worked through (bOverflow, bBadVersion); the first
    // such line's cause.
    std::string invalidReason;

  private:
    void MarkInvalid(int& flag, std::string reason);
};

// Whether the manifest check writes the installed version to Config.bin: an
// update does, before any file is touched; a check of the installed files
// changes no version and leaves it as it is.
enum class VersionWrite { kStore, kLeave };

// Fetches and parses the manifest of GameConfig into `upgrade` and writes the
// installed version to Config.bin (unless `write` says not to). The caller holds
// the installation lock and has read the installed version under it. 1 when the
// worker may start; 0 when the update stops (the user has been told; when the
// installation is too old the dialog has been ended through `window`). `layout`
// and `window` may be null. On 0, `reason` (when given) receives why, for a log or
// a line under the message.
int CheckForUpdates(CUpgrade& upgrade, INoticeLayout* layout, IPatchWindow* window,
                    platform::Error* reason = nullptr, VersionWrite write = VersionWrite::kStore);

// Reads the installed version again under the installation lock (another run may
// have recorded a newer one while this one waited for it), with the x10 rule.
void ReadInstalledVersionUnderLock();

// Calls `fn(line, notFirstLine)` for each line of a manifest text the way a
// text-mode read of it gives them: the text ends at its first NUL or 0x1A byte,
// lines end at LF (which is removed; a CR stays), a longer line comes in pieces of
// at most 1022 characters. Stops early and returns false when fn returns false.
template <typename Fn>
bool ForEachManifestLine(const char* text, size_t size, Fn&& fn);

// The text-mode view of a manifest: everything before its first NUL or 0x1A.
size_t ManifestTextLength(const char* text, size_t size);

// Whether fetched manifest bytes may be worked through (kBadData with the reason
// when not): at most kManifestSize bytes, since one cut there could record a
// version without its file; and no line that a CR alone ends, followed on the same
// line by more than white space (CR-only line ends would read as one line). A CR
// before the LF, or before nothing but white space, stays part of its line.
platform::Status CheckManifestText(std::string_view text);

constexpr size_t kManifestLinePiece = 1022;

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
