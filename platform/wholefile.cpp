/*
 * Reads, compares and writes files in one piece. ReplaceFile builds the new contents in a
 * temporary beside the target and renames it into place, while CreateNewFile writes straight to a
 * path that must not exist yet; both write through WriteAll and remove their file when a step
 * before completion fails. HoldsAlready tells whether a file already has the wanted contents. The
 * writes, syncs and renames go through Ops(), so replaced file operations see them, but the reads
 * call the system directly.
 */
#include "platform/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.h"
#include "platform/fileops.h"
#include "platform/fsinternal.h"
#include "platform/names.h"

namespace platform {

Expected<std::string> ReadWholeFile(const std::string& path, uint64_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Error::FromErrno(errno, "opening " + path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may change errno, so it is saved first.
        const int err = errno;
        close(fd);
        return Error::FromErrno(err, "reading " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return Error(Error::Kind::kBadData, "not a regular file").In(path);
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
            return Error::FromErrno(err, "reading " + path);
        }
        if (n == 0)
            break;
        // `out` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100000, a
        // first read of 65536 leaves 34464, and a longer second read is refused before it is
        // appended.
        if (static_cast<uint64_t>(n) > limit - out.size()) {
            close(fd);
            return Error(Error::Kind::kBadData, "larger than " + std::to_string(limit) + " bytes")
                .In(path);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Every failure counts as "no". StatName finds the file in any case spelling, and its size rules
// out most mismatches without a read.
bool HoldsAlready(std::string_view name, std::string_view bytes) {
    std::string path;
    struct stat st;
    if (StatName(name, st, &path) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != bytes.size())
        return false;
    // A link is replaced by a file, never written through: it is no match.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    // One byte more than expected, so that a file which has grown since the stat fills it and
    // fails the length test.
    std::string held(bytes.size() + 1, '\0');
    size_t got = 0;
    // Checked again on the open descriptor, because the name may lead to another file by now.
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (same && got < held.size()) {
        const ssize_t n = read(fd, held.data() + got, held.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            same = n == 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    same = same && got == bytes.size() && held.compare(0, got, bytes) == 0;
    // Whoever wrote it may not have synced it.
    if (same && DurabilityEnabled() && Ops().Fsync(fd) != 0)
        same = false;
    close(fd);
    return same;
}

// Carries on after short writes and signals. Empty `bytes` succeed without a write, and on an
// error part of the data may already be in the file.
Status WriteAll(int fd, std::string_view bytes, const std::string& what) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = Ops().Write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)  // nothing taken of a non-empty write: it would never end
            return Error::FromErrno(n < 0 ? errno : EIO, "writing " + what);
        done += static_cast<size_t>(n);
    }
    return {};
}

// O_EXCL makes an existing file or link an error, and that return comes before the cleanup, so
// what was there is not removed. The process's umask applies to `mode`.
Status CreateNewFile(const std::string& path, std::string_view bytes, int mode) {
    FileOps& ops = Ops();
    const int fd = ops.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
    if (fd < 0)
        return Error::FromErrno(errno, "creating " + path);
    Status written = WriteAll(fd, bytes, path);
    if (written && ops.Fsync(fd) != 0)
        written = Error::FromErrno(errno, "syncing " + path);
    // Closed on every path, but a close error is reported only when nothing failed earlier: the
    // first error is kept.
    if (ops.Close(fd) != 0 && written)
        written = Error::FromErrno(errno, "writing " + path);
    if (!written)
        UnlinkBeneath(path.c_str());
    return written;
}

// Until the rename, a failure leaves the target as it was. An error from the final directory sync
// comes after it, when the new contents are already in place.
Status ReplaceFile(const std::string& path, std::string_view bytes, int mode) {
    FileOps& ops = Ops();
    // In the target's own folder, since a rename cannot cross file systems.
    const std::string temp = NewTempName(path);
    const int fd = ops.Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
    if (fd < 0)
        return Error::FromErrno(errno, "creating a temporary beside " + path);
    // For failures while `fd` is still open. The caller builds the Error first, so the close and
    // unlink here cannot disturb its errno.
    auto fail = [&](Error e) -> Status {
        ops.Close(fd);
        UnlinkBeneath(temp.c_str());
        return e;
    };
    // The mode as asked, whatever the process's umask.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return fail(Error::FromErrno(errno, "setting the mode of " + temp));
    if (Status s = WriteAll(fd, bytes, temp); !s)
        return fail(std::move(s).error());
    // Synced before the rename; otherwise a crash could leave the new name on incomplete data.
    if (DurabilityEnabled() && ops.Fsync(fd) != 0)
        return fail(Error::FromErrno(errno, "syncing " + temp));
    // Does not go through `fail`, which would close the descriptor a second time.
    if (ops.Close(fd) != 0) {
        const int err = errno;
        UnlinkBeneath(temp.c_str());
        return Error::FromErrno(err, "writing " + temp);
    }
    if (ops.Rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        UnlinkBeneath(temp.c_str());
        return Error::FromErrno(err, "renaming " + temp + " to " + path);
    }
    // The rename itself must survive a crash too.
    return SyncDirectory(DirOf(path));
}

// Creates what stands before each slash, outermost first: "a/b/c.txt" makes "a", then "a/b", and
// leaves "c.txt" alone. A path without a slash needs nothing. Folders made before a failure stay.
Status MakeParents(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    for (size_t slash; (slash = path.find('/', pos)) != std::string::npos; pos = slash + 1) {
        cur = path.substr(0, slash);
        if (cur.empty())
            continue;  // the root of an absolute path
        if (MakeDirBeneath(cur.c_str(), 0777) != 0 && errno != EEXIST)
            return Error::FromErrno(errno, "creating directory " + cur);
    }
    return {};
}

}  // namespace platform
