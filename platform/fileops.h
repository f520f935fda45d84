// The system calls that durable writing rests on, behind one object. Tests put a
// FaultyFileOps (platform/testhooks.h) in its place, so that a full disk, a failed
// fsync or a failed rename happens at the very call whose result the code checks.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// Each member behaves as the system call of its name: -1 (or a short count) with
// errno set on failure. The base class makes the real calls.
class FileOps {
  public:
    virtual ~FileOps() = default;

    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Write(int fd, const void* data, size_t size);
    virtual int Fsync(int fd);     // a file's data and metadata
    virtual int FsyncDir(int fd);  // a directory, so that renames and new entries last
    virtual int SyncFileRange(int fd, off_t offset, off_t length, unsigned flags);
    // Every file and directory of the file system `fd` is on (syncfs).
    virtual int Syncfs(int fd);
    // Bytes the whole system has not written back yet (dirty or under write-back,
    // from /proc/meminfo); -1 when unknown.
    virtual long long DirtyBytes();
    virtual int Rename(const char* from, const char* to);
    virtual int Close(int fd);
};

// The operations in force: the system's own unless a test has replaced them.
FileOps& Ops();

// The system's own, for replacements that pass calls on.
FileOps& SystemOps();

namespace testhooks {

// Puts `ops` in place of the system calls behind AtomicFile and DurableBatch;
// nullptr restores the real ones. Returns the operations that were in force.
FileOps* SetFileOps(FileOps* ops);

}  // namespace testhooks

}  // namespace platform
