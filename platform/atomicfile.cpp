/*
 * Collects written bytes in a buffer, passes them to a temporary file and puts that file in the
 * target's place by a rename. Open starts afresh, writes fill the buffer until FlushBuffer empties
 * it, and Commit or Discard ends the round. An open descriptor stands for a temporary that still
 * has to be committed or removed. The first failure sticks until the next Open: later writes are
 * refused, and Commit removes the temporary instead of renaming it.
 */
#include "platform/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/beneath.h"
#include "platform/durablebatch.h"
#include "platform/fileops.h"
#include "platform/fsinternal.h"
#include "platform/names.h"

namespace platform {
namespace {

// Write-back of a large file is started in pieces of this size while it is written.
constexpr long long kWriteBackChunk = 2 << 20;
constexpr size_t kBufferSize = 65536;
// Fresh names to try when one is taken (by a temporary of a dead run whose process
// id has come round again).
constexpr int kNameAttempts = 16;

}  // namespace

AtomicFile::~AtomicFile() {
    Discard();
}

std::string AtomicFile::TempNameFor(const std::string& resolved_target) {
    return NewTempName(resolved_target);
}

// Keeps the first error since Open, so that a later one cannot hide the cause.
bool AtomicFile::Fail(Error error) {
    if (!failed_) {
        failed_ = true;
        error_ = std::move(error);
    }
    return false;
}

bool AtomicFile::FailErrno(int err, const char* doing) {
    Fail(Error::FromErrno(err, doing + target_));
    // Building the Error may change errno, so it is put back for callers that read it.
    errno = err;
    return false;
}

bool AtomicFile::Open(std::string_view name, Mode mode) {
    if (!name.empty() && name.back() == '/')
        return Open(Located{std::string(name), false, 0}, mode);
    struct stat st;
    Located where;
    where.exists = StatName(name, st, &where.path) == 0;
    where.mode = where.exists ? st.st_mode : 0;
    return Open(where, mode);
}

bool AtomicFile::Open(const Located& where, Mode mode) {
    // Has to run before temp_ is overwritten: it removes an uncommitted temporary by the name held
    // there.
    Discard();
    mode_ = mode;
    failed_ = false;
    error_ = Error();
    buf_.clear();
    written_ = writeBack_ = 0;
    temp_.clear();
    target_ = where.path;
    if (!target_.empty() && target_.back() == '/')
        return FailErrno(EISDIR, "writing ");  // a directory's name names no file to write
    const bool had_target = where.exists && S_ISREG(where.mode);
    ClearStaleTemporariesOnce(DirOf(target_));  // only while this run holds the lock
    // Keep the mode of the file being replaced (an executable stays executable).
    mode_t perm = 0666;
    if (had_target)
        perm = where.mode & 07777;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int err = EEXIST;
    // O_EXCL turns a taken name into EEXIST, and that alone leads to another try; a different
    // error, such as EACCES, ends the loop at once.
    for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
        temp_ = NewTempName(target_);
        fd_ = Ops().Open(temp_.c_str(), flags, perm);
        err = fd_ < 0 ? errno : 0;
    }
    if (fd_ < 0) {
        temp_.clear();
        return FailErrno(err, "creating a temporary file for ");
    }
    // The umask has cut the mode given to open: with umask 077 a 0755 file would come back as
    // 0700. The owner's write bit is added, so 0555 becomes 0755.
    if (had_target)
        fchmod(fd_, perm | S_IWUSR);
    return true;
}

bool AtomicFile::FlushBuffer() {
    size_t off = 0;
    while (off < buf_.size()) {
        ssize_t w = Ops().Write(fd_, buf_.data() + off, buf_.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // No progress without an error would loop forever: count it as one.
            FailErrno(w < 0 ? errno : EIO, "writing ");
            break;
        }
        off += static_cast<size_t>(w);
    }
    written_ += static_cast<long long>(off);
    buf_.clear();
    // Full buffers of 64 KiB reach the 2 MiB chunk at the 32nd flush; the batch is then given the
    // range since the last start.
    if (batch_ && written_ - writeBack_ >= kWriteBackChunk && DurabilityEnabled()) {
        batch_->WriteBack(fd_, writeBack_, written_ - writeBack_);
        writeBack_ = written_;
    }
    return !failed_;
}

bool AtomicFile::Write(const void* data, size_t size) {
    if (failed_)
        return false;
    if (fd_ < 0)
        return FailErrno(EBADF, "writing ");
    const char* p = static_cast<const char*>(data);
    if (mode_ == kText) {
        // An LF gets a CR whatever stands before it, so callers pass bare LF: "a\r\n" would be
        // stored with CR CR LF.
        for (size_t i = 0; i < size; ++i) {
            if (p[i] == '\n')
                buf_ += '\r';
            buf_ += p[i];
        }
    } else if (size >= kBufferSize) {
        // Bytes buffered earlier go out first, or this block would overtake them in the file.
        if (!FlushBuffer())
            return false;
        buf_.assign(p, size);
        return FlushBuffer();
    } else {
        buf_.append(p, size);
    }
    if (buf_.size() >= kBufferSize)
        return FlushBuffer();
    return true;
}

bool AtomicFile::Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap while measuring, so the second pass needs a copy of its own.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return FailErrno(errno ? errno : EINVAL, "formatting ");
    }
    std::vector<char> tmp(static_cast<size_t>(n) + 1);
    vsnprintf(tmp.data(), tmp.size(), fmt, ap2);
    va_end(ap2);
    return Write(tmp.data(), static_cast<size_t>(n));
}

bool AtomicFile::Commit(bool durable) {
    if (fd_ < 0)
        return failed_ ? false : FailErrno(EBADF, "writing ");
    FileOps& ops = Ops();
    durable = durable && DurabilityEnabled();
    bool ok = !failed_ && FlushBuffer();
    if (ok && durable && ops.Fsync(fd_) != 0)
        ok = FailErrno(errno, "syncing ");
    if (!durable && batch_ && ok) {
        // The batch syncs the file through this descriptor after the rename.
        if (ops.Rename(temp_.c_str(), target_.c_str()) == 0) {
            // The descriptor now belongs to the batch; setting fd_ to -1 keeps Discard from
            // closing it.
            batch_->Add(fd_, target_, written_ - writeBack_);
            fd_ = -1;
            return true;
        }
        ok = FailErrno(errno, "replacing ");
    }
    // A write error may surface only at close, so the rename waits for its result.
    if (ops.Close(fd_) != 0 && ok)
        ok = FailErrno(errno, "closing ");
    fd_ = -1;
    if (ok && ops.Rename(temp_.c_str(), target_.c_str()) != 0)
        ok = FailErrno(errno, "replacing ");
    if (!ok) {
        UnlinkBeneath(temp_.c_str());
        return false;
    }
    if (durable) {
        // Make the rename itself survive a power cut.
        Status synced = SyncDirectory(DirOf(target_));
        if (!synced)
            return Fail(std::move(synced).error());
    }
    return true;
}

void AtomicFile::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        UnlinkBeneath(temp_.c_str());
    }
    buf_.clear();
}

}  // namespace platform
