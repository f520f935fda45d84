/*
 * Opens, reads and prepares files under names that ResolveName first turns into paths.
 * OpenRegularFile does the opening; OpenFile wraps it and ReadSmallFile builds on that. Opens that
 * can write, permission changes and new directories go through the Beneath functions, while plain
 * reads use open() directly. OpenFile and MakeDirs move the code of a failed call's Error into
 * errno for callers that expect the C library's manner.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.h"

namespace platform {
namespace {

// open() flags for an fopen() mode; -1 for a mode fopen would refuse.
int FlagsForMode(std::string_view mode) {
    if (mode.empty())
        return -1;
    // The plus may stand anywhere after the first letter: "rb+" and "r+b" both give O_RDWR.
    const bool plus = mode.find('+') != std::string_view::npos;
    int flags;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return -1;
    }
    if (mode.find('x') != std::string_view::npos)
        flags |= O_EXCL;
    return flags | O_CLOEXEC;
}

}  // namespace

Expected<FILE*> OpenRegularFile(std::string_view name, const char* mode) {
    const std::string path = ResolveName(name);
    const int flags = FlagsForMode(mode);
    if (flags < 0)
        return Error::FromErrno(EINVAL, "opening " + path);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    // What is written stays inside the installation; what is read may come from
    // wherever a link points.
    const int fd = (flags & O_ACCMODE) == O_RDONLY
                       ? open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0666)
                       : OpenBeneath(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return Error::FromErrno(errno, "opening " + path);
    struct stat st;
    // Asks about the open descriptor, not the name, so the file checked is the one that will be
    // used even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return Error::FromErrno(err, "opening " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        // A directory opens for reading here but is no file to read, as it is not on
        // the game's original platform either.
        if (S_ISDIR(st.st_mode))
            return Error::FromErrno(EISDIR, "opening " + path);
        return Error(Error::Kind::kIo, "not a regular file", EINVAL).In("opening " + path);
    }
    // O_NONBLOCK was needed for the open alone; the stream is to have ordinary blocking reads and
    // writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Text mode is handled by TextGets / AtomicFile; the stream itself is binary.
    std::string m;
    // Drops the letters already dealt with: "wbx" becomes "w". Exclusive creation was settled by
    // the open flags, and fdopen() does not truncate.
    for (const char* c = mode; *c; ++c) {
        if (*c != 't' && *c != 'b' && *c != 'x')
            m += *c;
    }
    FILE* f = fdopen(fd, m.c_str());
    if (!f) {
        // The descriptor still has to be closed here, as fdopen() takes it over only when it
        // succeeds; from then on the caller's fclose() closes it.
        const int err = errno;
        close(fd);
        return Error::FromErrno(err, "opening " + path);
    }
    return f;
}

FILE* OpenFile(std::string_view name, const char* mode) {
    Expected<FILE*> f = OpenRegularFile(name, mode);
    if (!f) {
        // Each failure in OpenRegularFile carries an errno value as its code, so it can be passed
        // on as it is.
        errno = f.error().code();
        return nullptr;
    }
    return *f;
}

std::optional<std::string> ReadSmallFile(std::string_view name, size_t limit) {
    FILE* f = OpenFile(name, "rb");
    if (!f)
        return std::nullopt;
    std::string bytes;
    char buf[65536];
    size_t n;
    // The size is tested before each read, so the result can pass the limit by up to a whole
    // buffer: with a limit of 10, a 100-byte file comes back in full. Callers must compare the
    // size with the limit themselves.
    while (bytes.size() <= limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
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
            // Looks one byte past a CR. Before an LF the pair is stored as one LF; before another
            // byte the CR is kept and that byte is put back for the next read.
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
    // The other permission bits are kept: 0444 becomes 0644.
    return ChmodBeneath(path.c_str(), st.st_mode | S_IWUSR) == 0;
}

Status MakeDirectories(std::string_view dir) {
    std::string resolved = ResolveName(dir);
    std::string cur;
    if (!resolved.empty() && resolved.front() == '/')
        cur = "/";
    size_t pos = 0;
    // Grows cur by one component at a time, parents first: "a/b" makes "a" and then "a/b". Empty
    // components, from a leading or doubled slash, create nothing.
    while (pos < resolved.size()) {
        size_t end = resolved.find('/', pos);
        if (end == std::string::npos)
            end = resolved.size();
        if (end > pos) {
            cur.append(resolved, pos, end - pos);
            // EEXIST is let through because the directory may be there already or be made by
            // another process at the same moment. The stat() below then tells a directory, or a
            // link to one, from a file of that name.
            if (MakeDirBeneath(cur.c_str(), 0777) != 0 && errno != EEXIST)
                return Error::FromErrno(errno, "creating directory " + cur);
            struct stat st;
            if (stat(cur.c_str(), &st) != 0)
                return Error::FromErrno(errno, "creating directory " + cur);
            if (!S_ISDIR(st.st_mode))
                return Error::FromErrno(ENOTDIR, "creating directory " + cur);
        }
        cur += '/';
        pos = end + 1;
    }
    return {};
}

bool MakeDirs(std::string_view dir) {
    Status s = MakeDirectories(dir);
    if (!s)
        errno = s.error().code();
    return s.has_value();
}

}  // namespace platform
