/*
 * Looks up files and block hashes in a signed list and decides which names, paths and mirror URLs
 * are acceptable. The checks depend on their text alone, and the two served-name checks differ
 * only in the suffix they pass to IsPlainServedName. The lookups return pointers into the list's
 * own vectors, so these last only while the list lives and those vectors are not changed.
 */
#include "trust/signedlist.h"

#include "platform/ascii.h"
#include "trust/listtext.h"
#include "unzip/localname.h"

namespace trust {

namespace {

// Served beside the manifest under a name of its own: letters, digits, '.', '_' and
// '-', not hidden, ending in `suffix`.
bool IsPlainServedName(std::string_view name, std::string_view suffix) {
    // The length test must come first: it keeps front() and the suffix subtraction valid, and it
    // refuses a bare ".zst".
    if (name.size() <= suffix.size() || name.size() > 200 || name.front() == '.' ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    for (char c : name) {
        if (!platform::IsAsciiAlpha(c) && !platform::IsAsciiDigit(c) && c != '.' && c != '_' &&
            c != '-')
            return false;
    }
    return true;
}

}  // namespace

const ListedFile* SignedList::FindFile(std::string_view name) const {
    // The index is used only when it has as many names as there are files, and a hit counts only
    // if the file there still bears the name. A miss falls through to the scan, so a stale index
    // costs time but does not give a wrong file.
    if (!fileIndex.empty() && fileIndex.size() == files.size()) {
        auto it = fileIndex.find(std::string(name));
        if (it != fileIndex.end() && it->second < files.size() && files[it->second].name == name)
            return &files[it->second];
    }
    for (const ListedFile& f : files) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

const ListedBlocks* SignedList::FindBlocks(uint64_t size, const Digest& sha256) const {
    for (const ListedBlocks& b : blocks) {
        if (b.size == size && b.sha256 == sha256)
            return &b;
    }
    return nullptr;
}

bool IsSafeInstalledPath(std::string_view path) {
    if (path.empty() || !IsSafeLocalName(path) || path.find('\\') != std::string_view::npos)
        return false;
    size_t start = 0;
    // Runs one step past the last character so that the final component is checked too: "data/ui/"
    // ends in an empty one and is refused.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string_view comp = path.substr(start, i - start);
            if (comp.empty() || comp == ".")
                return false;
            start = i + 1;
        }
    }
    return true;
}

bool IsSafePatchName(std::string_view name) {
    return IsPlainServedName(name, ".zst");
}

bool IsSafeBlockFileName(std::string_view name) {
    return IsPlainServedName(name, ".blocks");
}

bool IsAcceptableMirrorUrl(std::string_view url) {
    constexpr size_t kMaxUrl = 1000;
    size_t hostStart = 0;
    if (url.starts_with("http://"))
        hostStart = 7;
    else if (url.starts_with("https://"))
        hostStart = 8;
    else
        return false;
    if (url.size() > kMaxUrl || url.back() != '/')
        return false;
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '\\')
            return false;
    }
    const size_t hostEnd = url.find('/', hostStart);
    const std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
    // Credentials would be sent to every client that reads the list.
    return !authority.empty() && authority.find('@') == std::string_view::npos &&
           authority.front() != ':';
}

}  // namespace trust
