#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace platform {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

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
bool FindNoCase(const std::string& dir, std::string_view comp, std::string& found) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        std::string_view n(e->d_name);
        if (EqualsNoCase(n, comp) && (!any || n < found)) {
            found.assign(n);
            any = true;
        }
    }
    closedir(d);
    return any;
}

std::atomic<long long> g_fail_after{-1};

}  // namespace

std::string ResolveName(std::string_view name, std::string_view base) {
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
            if (FindNoCase(cur.empty() ? std::string(".") : cur, comp, found)) {
                next = Join(cur, found);
            } else {
                resolving = false;
            }
        }
        cur = std::move(next);
        if (end == name.size())
            break;
    }
    if (base == "." && cur == ".")
        return ".";
    return cur;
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
    return fopen(ResolveName(name).c_str(), m.c_str());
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

bool FileExists(std::string_view name) {
    return Exists(ResolveName(name));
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

void SetAtomicWriteFailureAfter(long long bytes) {
    g_fail_after = bytes;
}

AtomicFile::~AtomicFile() {
    Discard();
}

std::string AtomicFile::TempNameFor(const std::string& resolved_target) {
    size_t slash = resolved_target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : resolved_target.substr(0, slash + 1);
    std::string base =
        slash == std::string::npos ? resolved_target : resolved_target.substr(slash + 1);
    return dir + "." + base + ".orv-part";
}

bool AtomicFile::Open(std::string_view name, Mode mode) {
    Discard();
    mode_ = mode;
    failed_ = false;
    buf_.clear();
    target_ = ResolveName(name);
    temp_ = TempNameFor(target_);
    // Keep the mode of the file being replaced (an executable stays executable).
    mode_t perm = 0666;
    struct stat st;
    bool had_target = stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (had_target)
        perm = st.st_mode & 07777;
    unlink(temp_.c_str());
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, perm);
    if (fd_ < 0)
        return false;
    if (had_target)
        fchmod(fd_, perm | S_IWUSR);
    return true;
}

bool AtomicFile::FlushBuffer() {
    size_t off = 0;
    while (off < buf_.size()) {
        ssize_t w = write(fd_, buf_.data() + off, buf_.size() - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            failed_ = true;
            break;
        }
        off += static_cast<size_t>(w);
    }
    buf_.clear();
    return !failed_;
}

bool AtomicFile::Write(const void* data, size_t size) {
    if (fd_ < 0 || failed_)
        return false;
    long long limit = g_fail_after.load();
    if (limit >= 0) {
        if (static_cast<long long>(size) > limit) {
            g_fail_after = 0;
            failed_ = true;
            return false;
        }
        g_fail_after = limit - static_cast<long long>(size);
    }
    const char* p = static_cast<const char*>(data);
    if (mode_ == kText) {
        for (size_t i = 0; i < size; ++i) {
            if (p[i] == '\n')
                buf_ += '\r';
            buf_ += p[i];
        }
    } else if (size >= 65536) {
        if (!FlushBuffer())
            return false;
        buf_.assign(p, size);
        return FlushBuffer();
    } else {
        buf_.append(p, size);
    }
    if (buf_.size() >= 65536)
        return FlushBuffer();
    return true;
}

bool AtomicFile::Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        failed_ = true;
        return false;
    }
    std::vector<char> tmp(static_cast<size_t>(n) + 1);
    vsnprintf(tmp.data(), tmp.size(), fmt, ap2);
    va_end(ap2);
    return Write(tmp.data(), static_cast<size_t>(n));
}

bool AtomicFile::Commit(bool durable) {
    if (fd_ < 0)
        return false;
    bool ok = !failed_ && FlushBuffer();
    if (ok && durable && fsync(fd_) != 0)
        ok = false;
    if (close(fd_) != 0)
        ok = false;
    fd_ = -1;
    if (ok && rename(temp_.c_str(), target_.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(temp_.c_str());
    if (ok && durable) {
        // Make the rename itself survive a power cut.
        size_t slash = target_.rfind('/');
        std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return ok;
}

void AtomicFile::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        unlink(temp_.c_str());
    }
    buf_.clear();
}

}  // namespace platform
