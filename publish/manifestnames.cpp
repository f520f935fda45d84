/*
 * Reads a manifest's text to find which files it names and which versions it brings.
 * ManifestFileNames checks the text and gathers the names an installation at the oldest accepted
 * version would fetch, refusing those a launcher would not write. ManifestNewestVersion finds the
 * highest valid version. ComingFiles combines both: it validates the next manifest, takes the
 * served one's newest version as the installed one, and collects what the next brings. In each, a
 * line callback returns false to stop early, and any refusal is kept outside it to be returned
 * afterwards.
 */
#include "publish/manifestnames.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>

#include "manifest/manifestline.h"
#include "manifest/manifestlist.h"
#include "manifest/manifesttext.h"
#include "platform/names.h"
#include "unzip/localname.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

platform::Error ManifestError(const std::string& cause) {
    return platform::Error(Kind::kBadData, cause);
}

// The launcher drops a UTF-8 byte order mark before the first line.
std::string_view WithoutMark(std::string_view text) {
    // substr clamps at the end, so a text shorter than three bytes is compared without harm and
    // returned unchanged.
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
}

}  // namespace

platform::Expected<std::vector<std::string>> ManifestFileNames(std::string_view text) {
    if (platform::Status form = manifest::CheckManifestText(text); !form)
        return ManifestError(form.error().Message() + "; launchers would refuse the manifest");
    text = WithoutMark(text);

    // The oldest installation that gets past the first line's minimum version lists
    // every file any installation would (and none is older than 0: a line of
    // version 0 or below is never fetched).
    auto list = std::make_unique<manifest::FileList>();
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    std::optional<platform::Error> refusal;
    int oldest = 0;
    int lineNo = 0;
    manifest::ForEachManifestLine(text.data(), text.size(), [&](const char* line, int notFirst) {
        ++lineNo;
        // Set before the first line itself is read, so that line and those after it are judged at
        // this version: a minimum of 5 means all are read as by an installation at 5.
        if (!notFirst)
            oldest = manifest::MinimumVersion(line);
        // Only version lines name files; any other (NOTIC, say) is left alone. The
        // first line is read as a version line too, as the launcher reads it.
        const manifest::Line read = manifest::ReadLine(line, oldest, false);
        const auto* version = std::get_if<manifest::VersionLine>(&read);
        if (!version)
            return true;
        // Take appends at the old count, so the count tells whether the line added a name: going
        // from 3 to 4 means the new one is at index 3, and no change means there is none to check.
        const int before = list->nFileCount;
        list->Take(*version);
        const std::string where = "update1.htm line " + std::to_string(lineNo);
        if (list->bOverflow || list->bBadVersion) {
            refusal = ManifestError(list->invalidReason + "; launchers would refuse the manifest")
                          .In(where);
            return false;
        }
        if (list->nFileCount == before)
            return true;
        const std::string name = list->szFileNames[before];
        // A copy, because the conversion works in place. The local form is checked as a path to
        // write, while the served form is checked for URLs and returned.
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
        // In a URL '%' starts an escape, '?' a query and '#' a fragment, so the served name would
        // not arrive whole.
        if (name.find_first_of("%?#") != std::string::npos) {
            refusal = ManifestError("the file name " + name +
                                    " has '%', '?' or '#', which a URL does not carry as they "
                                    "are")
                          .In(where);
            return false;
        }
        // Repeated names are listed once, in order of first appearance: a, b, a gives a, b.
        if (seen.insert(name).second)
            names.push_back(name);
        return true;
    });
    if (refusal)
        return std::move(*refusal);
    return names;
}

// Reads each line as for an installation at version 0 and skips invalid ones. Versions 3, 7, 5
// give 7; a text with no valid version line gives 0.
int ManifestNewestVersion(std::string_view text) {
    text = WithoutMark(text);
    int newest = 0;
    manifest::ForEachManifestLine(text.data(), text.size(), [&](const char* line, int) {
        const manifest::Line read = manifest::ReadLine(line, 0, false);
        if (const auto* v = std::get_if<manifest::VersionLine>(&read); v && v->invalid.empty())
            newest = std::max(newest, v->version);
        return true;
    });
    return newest;
}

platform::Expected<ComingSet> ComingFiles(std::string_view next, std::string_view served) {
    // Run first for its checks; the names it returns are not used, since the loop below gathers
    // its own for the installed version.
    auto all = ManifestFileNames(next);
    if (!all)
        return std::move(all).error();
    // Stays 0 when nothing is served, so any version from 1 up counts as newer.
    int installed = 0;
    if (!served.empty()) {
        if (platform::Status form = manifest::CheckManifestText(served); !form)
            return ManifestError(form.error().Message()).In("the served update1.htm");
        installed = ManifestNewestVersion(served);
    }
    next = WithoutMark(next);
    ComingSet coming;
    std::unordered_set<std::string> seen;
    std::optional<platform::Error> refusal;
    manifest::ForEachManifestLine(next.data(), next.size(), [&](const char* line, int notFirst) {
        // Without a served manifest nothing is installed to be too old.
        const manifest::Line read =
            manifest::ReadLine(line, installed, !notFirst && !served.empty());
        if (const auto* old = std::get_if<manifest::TooOldLine>(&read)) {
            refusal =
                ManifestError("its first line demands version " + std::to_string(old->minimum) +
                              ", above the served update1.htm's " + std::to_string(installed) +
                              ": installations at that version would have to reinstall");
            return false;
        }
        const auto* version = std::get_if<manifest::VersionLine>(&read);
        if (!version || !version->invalid.empty())
            return true;
        // Strictly greater, so when several lines share the highest version, the written form of
        // the first one is kept.
        if (version->version > coming.version) {
            coming.version = version->version;
            coming.written = version->written;
        }
        // A version line without a name still raises the version above but adds no file.
        if (!version->name.empty() && seen.insert(version->name).second)
            coming.names.push_back(version->name);
        return true;
    });
    if (refusal)
        return std::move(*refusal);
    // With 7 served, a next manifest that reaches only 7 is refused, and so is one with no usable
    // version line, which leaves coming.version at its initial value.
    if (coming.version <= installed)
        return ManifestError("it brings no version newer than the served update1.htm's (" +
                             std::to_string(installed) + ")");
    return coming;
}

}  // namespace publish
