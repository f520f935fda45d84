#include "update/manifestnames.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/ascii.h"
#include "platform/names.h"
#include "unzip/localname.h"
#include "update/upgrade.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

platform::Error ManifestError(const std::string& cause) {
    return platform::Error(Kind::kBadData, cause);
}

// The minimum installed version the manifest's first line demands (the decimal
// value of its first word's leading digits, as the launcher reads it); 0 for a line
// of four characters or fewer, which the launcher skips.
int MinimumVersion(const char* line) {
    if (std::strlen(line) <= 4)
        return 0;
    while (*line && platform::IsAsciiSpace(*line))
        ++line;
    long long v = 0;
    for (; platform::IsAsciiDigit(*line) && v <= INT_MAX; ++line)
        v = v * 10 + (*line - '0');
    return static_cast<int>(std::min<long long>(v, INT_MAX));
}

}  // namespace

platform::Expected<std::vector<std::string>> ManifestFileNames(std::string_view manifest) {
    if (platform::Status form = CheckManifestText(manifest); !form)
        return ManifestError(form.error().Message() + "; launchers would refuse the manifest");
    // The launcher drops a UTF-8 byte order mark before its first line.
    if (manifest.substr(0, 3) == "\xEF\xBB\xBF")
        manifest.remove_prefix(3);

    // The oldest installation that gets past the first line's minimum version lists
    // every file any installation would (and none is older than 0: a line of
    // version 0 or below is never fetched).
    auto upgrade = std::make_unique<CUpgrade>();
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    std::optional<platform::Error> refusal;
    int oldest = 0;
    int lineNo = 0;
    ForEachManifestLine(manifest.data(), manifest.size(), [&](const char* line, int notFirst) {
        ++lineNo;
        if (!notFirst)
            oldest = MinimumVersion(line);
        const char* p = line;
        while (*p && platform::IsAsciiSpace(*p))
            ++p;
        // Only version lines name files; any other (NOTIC, say) is left alone.
        if (!platform::IsAsciiDigit(*p))
            return true;
        const int before = upgrade->nFileCount;
        upgrade->ParseLine(line, oldest, 1, nullptr);
        const std::string where = "update1.htm line " + std::to_string(lineNo);
        if (upgrade->bOverflow || upgrade->bBadVersion) {
            refusal =
                ManifestError(upgrade->invalidReason + "; launchers would refuse the manifest")
                    .In(where);
            return false;
        }
        if (upgrade->nFileCount == before)
            return true;
        const std::string name = upgrade->szFileNames[before];
        std::string local = name;
        UnderscoreToSlash(local.data());
        if (!IsSafeLocalName(local)) {
            refusal =
                ManifestError("the file name " + name +
                              " is one the launcher refuses to write (it becomes " + local + ")")
                    .In(where);
            return false;
        }
        if (std::string own = platform::LauncherNameReason(local); !own.empty()) {
            refusal = ManifestError(own + "; launchers refuse to write it").In(local).In(where);
            return false;
        }
        if (name.find_first_of("%?#") != std::string::npos) {
            refusal = ManifestError("the file name " + name +
                                    " has '%', '?' or '#', which a URL does not carry as they "
                                    "are")
                          .In(where);
            return false;
        }
        if (seen.insert(name).second)
            names.push_back(name);
        return true;
    });
    if (refusal)
        return std::move(*refusal);
    return names;
}

}  // namespace trust
