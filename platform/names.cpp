/*
 * Finds the stored spelling of names whose case may differ, and spots names the launcher reserves.
 * Resolve walks a relative name component by component, trying each as written with lstat and
 * searching the folder through FindNoCase only on a miss. ResolveName and StatName are both built
 * on it; StatName also reuses the lstat of the last component where it can, which saves a second
 * system call. The check for reserved names works on the text alone and never touches the disk.
 */
#include "platform/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fsinternal.h"

namespace platform {

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

// Folding goes byte for byte and cannot change a length, so unequal sizes settle the answer early.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && EqualsNoCase(s.substr(0, head.size()), head);
}

namespace {

// The size test must come first: with a shorter `s` the subtraction would wrap and substr would
// throw.
bool EndsWithNoCase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

// Takes a single component, not a path. The dot in "orv-launcher." counts, so a bare
// "orv-launcher" is not reserved.
bool IsLauncherName(std::string_view comp) {
    return StartsWithNoCase(comp, ".orv-") || EndsWithNoCase(comp, ".orv-part") ||
           StartsWithNoCase(comp, "orv-launcher.") || EqualsNoCase(comp, "orv-game.log") ||
           EqualsNoCase(comp, "publisher.pub");
}

// lstat, not stat: a link whose target is gone still counts as an existing name.
bool Exists(const std::string& path, struct stat* st = nullptr) {
    struct stat own;
    return lstat(path.c_str(), st ? st : &own) == 0;
}

// An empty or "." folder adds no prefix, so results read "data/x" rather than "./data/x".
std::string Join(const std::string& dir, std::string_view comp) {
    if (dir.empty() || dir == ".")
        return std::string(comp);
    std::string out = dir;
    if (out.back() != '/')
        out += '/';
    out += comp;
    return out;
}

// Smallest case-insensitive match in `dir`, so that the choice is stable when
// several spellings coexist.
bool ScanNoCase(DIR* d, std::string_view comp, std::string& found) {
    bool any = false;
    while (dirent* e = readdir(d)) {
        std::string_view n(e->d_name);
        // readdir gives no fixed order. With "Data" and "DATA" both there and "data" asked for,
        // "DATA" wins either way, since 'A' sorts before 'a'.
        if (EqualsNoCase(n, comp) && (!any || n < found)) {
            found.assign(n);
            any = true;
        }
    }
    return any;
}

bool FindNoCase(const std::string& dir, std::string_view comp, std::string& found) {
    const std::string path = dir.empty() ? "." : dir;
    int cached = CachedFindNoCase(path, comp, found);
    // 1 is a match and 0 a definite miss; a negative answer settles nothing, so the folder is read
    // here.
    if (cached >= 0)
        return cached == 1;
    DIR* d = opendir(path.c_str());
    if (!d)
        return false;
    bool any = ScanNoCase(d, comp, found);
    closedir(d);
    return any;
}

}  // namespace

std::string Resolve(std::string_view name, std::string_view base, bool& exists, struct stat* last,
                    bool* lastFilled) {
    exists = true;
    if (lastFilled)
        *lastFilled = false;
    // Not looked up at all: `exists` stays true and StatName's own stat decides.
    if (!name.empty() && name.front() == '/')
        return std::string(name);
    std::string cur(base);
    bool resolving = true;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view comp = name.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty() || comp == ".") {
            if (end == name.size())
                break;
            continue;
        }
        std::string next = Join(cur, comp);
        const bool isLast = end == name.size();
        // ".." is joined without a check and never searched for. For "Data/New/x" with only "data"
        // on disk, the result is "data/New/x" and `exists` is false.
        if (resolving && comp != ".." && !Exists(next, isLast ? last : nullptr)) {
            std::string found;
            if (FindNoCase(cur, comp, found)) {
                next = Join(cur, found);
            } else {
                resolving = false;
            }
        } else if (resolving && comp != ".." && isLast && last && lastFilled) {
            *lastFilled = true;
        }
        cur = std::move(next);
        if (end == name.size())
            break;
    }
    exists = resolving;
    if (base == "." && cur == ".")
        return ".";
    return cur;
}

std::string_view LauncherNamePart(std::string_view path) {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        // The end of the path closes the last component like a separator. The result is a view
        // into `path`, so it must not outlive the caller's text.
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            const std::string_view comp = path.substr(start, i - start);
            if (IsLauncherName(comp))
                return comp;
            start = i + 1;
        }
    }
    return {};
}

std::string LauncherNameReason(std::string_view path) {
    const std::string_view part = LauncherNamePart(path);
    if (part.empty())
        return {};
    if (part.size() == path.size())
        return "the name is one the launcher keeps for its own files";
    return "\"" + std::string(part) + "\" is a name the launcher keeps for its own files";
}

std::string ResolveName(std::string_view name, std::string_view base) {
    bool exists;
    return Resolve(name, base, exists);
}

int StatName(std::string_view name, struct stat& st, std::string* resolved, std::string_view base) {
    bool exists;
    bool filled = false;
    std::string path = Resolve(name, base, exists, &st, &filled);
    int err = 0;
    // The lstat result serves unless it describes a link, whose target needs a real stat. `st` may
    // have been written to even when an error is returned, so read it only on 0.
    if (!exists)
        err = ENOENT;
    else if (!(filled && !S_ISLNK(st.st_mode)) && stat(path.c_str(), &st) != 0)
        err = errno;
    if (resolved)
        *resolved = std::move(path);
    return err;
}

}  // namespace platform
