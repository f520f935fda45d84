/*
 * Carries out file system calls on relative names without leaving the current directory. Opening
 * resolves the whole name; the calls that rename, remove, create or change an entry open its
 * parent folder first and act on the last component through that descriptor. The kernel's openat2
 * does the resolving, and a walk through the components takes over where it is missing or refused.
 * Two process-wide flags choose between plain and confined calls and between openat2 and the walk.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {
namespace {

std::atomic<bool> g_confined{true};
// Cleared once the kernel has said it has no openat2 (before Linux 5.6).
std::atomic<bool> g_haveOpenat2{true};

bool Confined(const char* path) {
    return path[0] != '/' && g_confined.load(std::memory_order_relaxed);
}

// Whether `path` (relative to the current directory) lies inside it.
bool Inside(const std::string& path) {
    char here[PATH_MAX], there[PATH_MAX];
    if (!realpath(".", here) || !realpath(path.c_str(), there))
        return false;
    const std::string_view h(here), t(there);
    // The separator check keeps a sibling out: with /games/a as the current directory, /games/a/x
    // is inside but /games/ab is not. The root ends in its own slash, so the check is skipped
    // there.
    return t == h || (t.size() > h.size() && t.compare(0, h.size(), h) == 0 &&
                      (h == "/" || t[h.size()] == '/'));
}

// The component of `path` by which it leaves the current directory; with `anyLink`
// the first link of all.
std::string DescribeEscape(const std::string& path, bool anyLink) {
    std::string prefix;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view comp(path.data() + pos, end - pos);
        pos = end + 1;
        if (comp.empty() || comp == ".")
            continue;
        if (!prefix.empty())
            prefix += '/';
        prefix += comp;
        if (comp == "..")
            return prefix + " leads out of the game's folder";
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0)
            break;
        if (!S_ISLNK(st.st_mode))
            continue;
        char target[PATH_MAX];
        const ssize_t n = readlink(prefix.c_str(), target, sizeof target - 1);
        const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        // A relative link that stays inside is followed; the next one may not be.
        if (!anyLink && to.front() != '/' && Inside(prefix))
            continue;
        return prefix + " is a symbolic link to " + to +
               ": the launcher writes only inside the game's folder, never through a link "
               "out of it";
    }
    return path + " leads out of the game's folder";
}

int Escaped(const std::string& path, bool anyLink = false) {
    // errno is set after this because describing the path makes calls that can change it.
    Error::NoteEscape(DescribeEscape(path, anyLink));
    errno = EXDEV;
    return -1;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            // Keeps the errno of the call that failed, which callers read after the descriptor is
            // closed on return.
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        Fd old(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Without openat2: one component at a time, following no link at all (where one
// leads cannot be told without following it).
int WalkOpen(const std::string& path, int flags, mode_t mode) {
    Fd owned;
    // dir borrows what owned holds. For "a/b/c" it is the current directory, then a, then b, and c
    // is opened in b with the caller's flags.
    int dir = AT_FDCWD;
    size_t pos = 0;
    for (;;) {
        size_t end = path.find('/', pos);
        const bool last = end == std::string::npos;
        if (last)
            end = path.size();
        const std::string comp = path.substr(pos, end - pos);
        pos = end + 1;
        // "a/../b" is refused too, although it stays inside and openat2 would follow it.
        if (comp == "..")
            return Escaped(path);
        // A link refuses O_NOFOLLOW with ELOOP, or with ENOTDIR where a folder is
        // asked for.
        auto refused = [&](int fd) {
            const int err = errno;
            struct stat st;
            if (fd < 0 && (err == ENOTDIR || err == ELOOP) &&
                fstatat(dir, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return Escaped(path, true);
            errno = err;
            return fd;
        };
        if (last)
            return refused(
                openat(dir, comp.empty() ? "." : comp.c_str(), flags | O_NOFOLLOW, mode));
        if (comp.empty() || comp == ".")
            continue;
        // O_PATH asks for no read permission, so a folder that may be searched but not listed can
        // still be passed through.
        const int next = openat(dir, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return refused(next);
        owned.reset(next);
        dir = next;
    }
}

int OpenBeneathHere(const std::string& path, int flags, mode_t mode) {
    if (g_haveOpenat2.load(std::memory_order_relaxed)) {
        open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        // openat2 fails with EINVAL for a mode without a creating flag, where open ignores it.
        how.mode = (flags & (O_CREAT | __O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == EXDEV)
            return Escaped(path);
        // Remembered, so later calls go straight to the walk; EPERM is not, and the next call
        // tries openat2 again.
        if (errno == ENOSYS)
            g_haveOpenat2 = false;
        // EPERM may be a filter that does not know the call: the walk decides.
        else if (errno != EPERM)
            return -1;
    }
    return WalkOpen(path, flags, mode);
}

// The folder holding `path`, opened beneath the current directory (AT_FDCWD for
// a name without one), and the last component in `leaf`.
int OpenParent(const char* path, std::string& leaf, Fd& holder) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    // The leaf goes to the system call unresolved, so ".." there would act on something outside
    // the opened folder.
    if (leaf == "..")
        return Escaped(p);
    // AT_FDCWD is negative too, so callers compare with -1 instead of testing for less than 0.
    if (slash == std::string::npos)
        return AT_FDCWD;
    const int fd = OpenBeneathHere(p.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The holder owns the descriptor and has to outlive the call that uses the returned number.
    holder.reset(fd);
    return fd;
}

}  // namespace

int OpenBeneath(const char* path, int flags, mode_t mode) {
    if (!Confined(path))
        return open(path, flags, mode);
    // Drops the note of an earlier escape, so that an error here is not blamed on an old link.
    Error::NoteEscape({});
    return OpenBeneathHere(path, flags, mode);
}

int RenameBeneath(const char* from, const char* to) {
    if (!Confined(from) && !Confined(to))
        return rename(from, to);
    Error::NoteEscape({});
    Fd fromHolder, toHolder;
    std::string fromLeaf, toLeaf;
    int fromDir = AT_FDCWD, toDir = AT_FDCWD;
    if (Confined(from)) {
        fromDir = OpenParent(from, fromLeaf, fromHolder);
        if (fromDir == -1)
            return -1;
    }
    if (Confined(to)) {
        toDir = OpenParent(to, toLeaf, toHolder);
        if (toDir == -1)
            return -1;
    }
    // An absolute name is passed whole, and renameat ignores the descriptor beside it.
    return renameat(fromDir, Confined(from) ? fromLeaf.c_str() : from, toDir,
                    Confined(to) ? toLeaf.c_str() : to);
}

int UnlinkBeneath(const char* path) {
    if (!Confined(path))
        return unlink(path);
    Error::NoteEscape({});
    Fd holder;
    std::string leaf;
    const int dir = OpenParent(path, leaf, holder);
    return dir == -1 ? -1 : unlinkat(dir, leaf.c_str(), 0);
}

int RemoveDirBeneath(const char* path) {
    if (!Confined(path))
        return rmdir(path);
    Error::NoteEscape({});
    Fd holder;
    std::string leaf;
    const int dir = OpenParent(path, leaf, holder);
    return dir == -1 ? -1 : unlinkat(dir, leaf.c_str(), AT_REMOVEDIR);
}

int MakeDirBeneath(const char* path, mode_t mode) {
    if (!Confined(path))
        return mkdir(path, mode);
    Error::NoteEscape({});
    Fd holder;
    std::string leaf;
    const int dir = OpenParent(path, leaf, holder);
    return dir == -1 ? -1 : mkdirat(dir, leaf.c_str(), mode);
}

int ChmodBeneath(const char* path, mode_t mode) {
    if (!Confined(path))
        return chmod(path, mode);
    Error::NoteEscape({});
    Fd holder;
    std::string leaf;
    const int dir = OpenParent(path, leaf, holder);
    if (dir == -1)
        return -1;
    struct stat st;
    // fchmodat with flags 0 follows a link, so the entry is looked at first; a link returns 0 with
    // nothing changed.
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(st.st_mode))
        return 0;
    return fchmodat(dir, leaf.c_str(), mode, 0);
}

void SetWritesConfined(bool confined) {
    // RenameBeneath asks Confined several times in one call and needs the same answer each time,
    // so this must not change while writes are under way.
    g_confined = confined;
}

namespace testhooks {

void UseOpenat2(bool use) {
    // Setting true on a kernel without openat2 lasts until the next confined open, whose ENOSYS
    // clears it again.
    g_haveOpenat2 = use;
}

}  // namespace testhooks

}  // namespace platform
