// Fuzz target: the manifest (update1.htm) as the launcher reads it, line by line
// into the list of files to fetch. The first two bytes give the installed
// version. Any crash, sanitizer report or broken invariant is a bug.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update/upgrade.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int installed = (data[0] | data[1] << 8) & 0x7FFF;
    const char* text = reinterpret_cast<const char*>(data + 2);
    static CUpgrade upgrade;  // large: kept off the stack
    upgrade.Reset();
    bool tooOld = false;
    ForEachManifestLine(text, size - 2, [&](const char* line, int notFirstLine) {
        Check(std::strlen(line) <= kManifestLinePiece, "a piece longer than its limit");
        tooOld = upgrade.ParseLine(line, installed, notFirstLine, nullptr) == 0;
        return !tooOld;
    });

    Check(upgrade.nFileCount >= 0 && upgrade.nFileCount <= kMaxUpgradeFiles, "file count");
    Check(upgrade.nTargetVersion == 0 ||
              (upgrade.nTargetVersion > installed && upgrade.nTargetVersion <= kMaxListedVersion),
          "a target version that is not newer or does not fit Config.bin");
    for (int i = 0; i < upgrade.nFileCount; ++i) {
        const char* name = upgrade.szFileNames[i];
        const void* end = std::memchr(name, '\0', kUpgradeNameSize);
        Check(end != nullptr && end != name, "a listed name is empty or not terminated");
        const int written = upgrade.nFileVersions[i];
        const int v = written < 1000 ? written * 10 : written;
        Check(v > installed && v <= upgrade.nTargetVersion, "a listed file's version");
    }
    Check((upgrade.bOverflow || upgrade.bBadVersion) == !upgrade.invalidReason.empty(),
          "an invalid list without its reason, or a reason without a fault");
    return 0;
}
