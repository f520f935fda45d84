// Fuzz target: the manifest (update1.htm) as the launcher reads it, line by line
// into the list of files to fetch. The first two bytes give the installed
// version. Any crash, sanitizer report or broken invariant is a bug.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "manifest/manifestline.h"
#include "manifest/manifestlist.h"
#include "manifest/manifesttext.h"

namespace {

// Aborting makes a broken invariant a crash that the fuzzer records along with its input.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// What one line says, whatever the list makes of it.
void CheckLine(const manifest::Line& read, const char* line, int installed, bool first) {
    if (const auto* old = std::get_if<manifest::TooOldLine>(&read)) {
        Check(first, "a minimum on a line after the first");
        // The minimum is compared without the x10 rule: a first line starting with 905 means 905
        // here, not 9050.
        Check(old->minimum > installed && old->minimum == manifest::MinimumVersion(line),
              "a minimum the installation meets, or another than the line's");
    } else if (const auto* v = std::get_if<manifest::VersionLine>(&read)) {
        Check(v->version == manifest::ScaledVersion(v->written), "the x10 rule");
        Check(v->version > installed, "a version line the installation has already");
        // The version is already known to exceed installed, which is never negative, so in
        // practice only the upper bound can fail: 40000 must carry a reason, 32767 must not.
        const bool fits =
            v->version >= manifest::kMinListedVersion && v->version <= manifest::kMaxListedVersion;
        Check(fits == v->invalid.empty(), "a bad version without its reason, or the reverse");
        Check(v->invalid.empty() || v->name.empty(), "a name on a line that lists nothing");
        // Strictly shorter, because at least one digit and a space come before the name.
        Check(v->name.size() < std::strlen(line), "a name longer than its line");
    } else if (const auto* n = std::get_if<manifest::NoticeLine>(&read)) {
        // Reading stops at the first number that fails, so a later field can be set only when the
        // earlier ones are.
        Check(n->width || !n->height, "a notice height without its width");
        Check(n->height || n->url.empty(), "a notice URL without its numbers");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The mask keeps the version within 0..32767, the non-negative range of a signed 16-bit field:
    // bytes FF FF give 32767.
    const int installed = (data[0] | data[1] << 8) & 0x7FFF;
    const char* text = reinterpret_cast<const char*>(data + 2);
    static manifest::FileList list;  // large: kept off the stack
    // The static list outlives each call, so without this the files and flags of one input would
    // leak into the next and its failures could not be reproduced alone.
    list.Reset();
    bool tooOld = false;
    manifest::ForEachManifestLine(text, size - 2, [&](const char* line, int notFirstLine) {
        Check(std::strlen(line) <= manifest::kManifestLinePiece, "a piece longer than its limit");
        const manifest::Line read = manifest::ReadLine(line, installed, notFirstLine == 0);
        CheckLine(read, line, installed, notFirstLine == 0);
        tooOld = std::holds_alternative<manifest::TooOldLine>(read);
        if (const auto* version = std::get_if<manifest::VersionLine>(&read))
            list.Take(*version);
        // A too-old first line returns false to end the walk, so nothing after it should reach the
        // list.
        return !tooOld;
    });

    Check(list.nFileCount >= 0 && list.nFileCount <= manifest::kMaxUpgradeFiles, "file count");
    // Zero means that no valid newer version was taken. Otherwise the target came from a line that
    // ReadLine found newer than installed.
    Check(list.nTargetVersion == 0 || (list.nTargetVersion > installed &&
                                       list.nTargetVersion <= manifest::kMaxListedVersion),
          "a target version that is not newer or does not fit Config.bin");
    for (int i = 0; i < list.nFileCount; ++i) {
        const char* name = list.szFileNames[i];
        // The search is bounded by the slot's size, so a missing terminator is detected without
        // reading into the next slot.
        const void* end = std::memchr(name, '\0', manifest::kUpgradeNameSize);
        Check(end != nullptr && end != name, "a listed name is empty or not terminated");
        // The list stores versions as written while the target is scaled, so the x10 rule is
        // applied before comparing: a stored 905 counts as 9050.
        const int v = manifest::ScaledVersion(list.nFileVersions[i]);
        Check(v > installed && v <= list.nTargetVersion, "a listed file's version");
    }
    Check((list.bOverflow || list.bBadVersion) == !list.invalidReason.empty(),
          "an invalid list without its reason, or a reason without a fault");
    return 0;
}
