#include "update/manifestnames.h"

#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/ascii.h"
#include "update/signedlist.h"
#include "update/upgrade.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

platform::Error ManifestError(const std::string& cause) {
    return platform::Error(Kind::kBadData, cause);
}

}  // namespace

platform::Expected<std::vector<std::string>> ManifestFileNames(std::string_view manifest) {
    if (manifest.size() > static_cast<size_t>(kManifestSize))
        return ManifestError("update1.htm is " + std::to_string(manifest.size()) +
                             " bytes; launchers read only its first " +
                             std::to_string(kManifestSize));
    // The launcher drops a UTF-8 byte order mark before its first line.
    if (manifest.substr(0, 3) == "\xEF\xBB\xBF")
        manifest.remove_prefix(3);

    // Every version line counts: an installation at any older version lists it, and
    // none is older than 0 (a line of version 0 or below is never fetched).
    auto upgrade = std::make_unique<CUpgrade>();
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    std::optional<platform::Error> refusal;
    int lineNo = 0;
    ForEachManifestLine(manifest.data(), manifest.size(), [&](const char* line, int) {
        ++lineNo;
        const char* p = line;
        while (*p && platform::IsAsciiSpace(*p))
            ++p;
        // Only version lines name files; any other (NOTIC, say) is left alone.
        if (!platform::IsAsciiDigit(*p))
            return true;
        const int before = upgrade->nFileCount;
        upgrade->ParseLine(line, 0, 1, nullptr);
        const std::string where = "update1.htm line " + std::to_string(lineNo);
        if (upgrade->bOverflow) {
            refusal =
                ManifestError(before >= kMaxUpgradeFiles
                                  ? "more than " + std::to_string(kMaxUpgradeFiles) +
                                        " file lines; launchers hold no more"
                                  : "a file name over " + std::to_string(kUpgradeNameSize - 1) +
                                        " characters; launchers hold no longer ones")
                    .In(where);
            return false;
        }
        if (upgrade->nFileCount == before)
            return true;
        const std::string name = upgrade->szFileNames[before];
        std::string local = name;
        for (char& c : local) {
            if (c == '_')
                c = '/';
        }
        if (!IsSafeRelativeName(local)) {
            refusal =
                ManifestError("the file name " + name +
                              " is one the launcher refuses to write (it becomes " + local + ")")
                    .In(where);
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
