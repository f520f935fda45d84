/*
 * Reads a file whole up to a byte limit, and swaps a file's contents by way of a synced temporary
 * and a rename. Both work on plain descriptors and return failures as platform::Error, taking
 * errno before close or unlink can overwrite it. Nothing is kept between calls.
 */
#include "update/trustfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace trust {

namespace {

platform::Status WriteAll(int fd, std::string_view bytes, const std::string& what) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
        // call is repeated from the same place.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return platform::Error::FromErrno(errno, "writing " + what);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// "keys/a" gives "keys", "/a" gives "/", and a bare "a" gives ".".
std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

platform::Expected<std::string> ReadFileBytes(const std::string& path, uint64_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type check below then
    // refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return platform::Error::FromErrno(errno, "opening " + path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return platform::Error::FromErrno(err, "reading " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return platform::Error(platform::Error::Kind::kBadData, "not a regular file").In(path);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            close(fd);
            return platform::Error::FromErrno(err, "reading " + path);
        }
        if (n == 0)
            break;
        // out.size() never passes `limit`, so the subtraction cannot wrap. With a limit of 100 and
        // 90 bytes held, 10 more are taken and 11 refused.
        if (static_cast<uint64_t>(n) > limit - out.size()) {
            close(fd);
            return platform::Error(platform::Error::Kind::kBadData,
                                   "larger than " + std::to_string(limit) + " bytes")
                .In(path);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

platform::Status ReplaceFile(const std::string& path, std::string_view bytes, int mode) {
    std::string temp = path + ".tmp-XXXXXX";
    // Beside the target, so the rename stays within one file system. mkstemp writes the real name
    // into `temp`.
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return platform::Error::FromErrno(errno, "creating a temporary beside " + path);
    // Only for failures while fd is open; from the close on, the paths below just unlink.
    auto fail = [&](platform::Error e) -> platform::Status {
        close(fd);
        unlink(temp.c_str());
        return e;
    };
    // mkstemp creates the file as 0600; fchmod sets the mode exactly, whatever the umask.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return fail(platform::Error::FromErrno(errno, "setting the mode of " + temp));
    if (auto s = WriteAll(fd, bytes, temp); !s)
        return fail(std::move(s).error());
    // Synced before the rename, or a crash could leave the final name on incomplete bytes.
    if (fsync(fd) != 0)
        return fail(platform::Error::FromErrno(errno, "syncing " + temp));
    if (close(fd) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return platform::Error::FromErrno(err, "writing " + temp);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return platform::Error::FromErrno(err, "renaming " + temp + " to " + path);
    }
    // The rename itself must survive a crash too.
    const int dir = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

}  // namespace trust
