#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsinternal.h"

namespace platform {

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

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

std::string Resolve(std::string_view name, std::string_view base, bool& exists) {
    exists = true;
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
        if (resolving && comp != ".." && !Exists(next)) {
            std::string found;
            if (FindNoCase(cur, comp, found)) {
                next = Join(cur, found);
            } else {
                resolving = false;
            }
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

std::string ResolveName(std::string_view name, std::string_view base) {
    bool exists;
    return Resolve(name, base, exists);
}

FILE* OpenFile(std::string_view name, const char* mode) {
    std::string m(mode);
    // Text mode is handled by TextGets / AtomicFile; the stream itself is binary.
    for (auto& c : m) {
        if (c == 't')
            c = 'b';
    }
    if (m.find('b') == std::string::npos)
        m += 'b';
    FILE* f = fopen(ResolveName(name).c_str(), m.c_str());
    // A directory opens for reading here but is no file to read, as it is not on
    // the game's original platform either.
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

char* TextGets(char* buf, int size, FILE* f) {
    if (size <= 0)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = getc(f);
        if (c == EOF)
            break;
        if (c == '\r') {
            int d = getc(f);
            if (d == '\n') {
                c = '\n';
            } else if (d != EOF) {
                ungetc(d, f);
            }
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n == 0 ? nullptr : buf;
}

bool MakeWritable(std::string_view name) {
    std::string path = ResolveName(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (st.st_mode & S_IWUSR)
        return true;
    return chmod(path.c_str(), st.st_mode | S_IWUSR) == 0;
}

bool MakeDirs(std::string_view dir) {
    std::string resolved = ResolveName(dir);
    std::string cur;
    if (!resolved.empty() && resolved.front() == '/')
        cur = "/";
    size_t pos = 0;
    while (pos < resolved.size()) {
        size_t end = resolved.find('/', pos);
        if (end == std::string::npos)
            end = resolved.size();
        if (end > pos) {
            cur.append(resolved, pos, end - pos);
            if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
                return false;
            struct stat st;
            if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
        cur += '/';
        pos = end + 1;
    }
    return true;
}

}  // namespace platform
