/*
 * Forwards the calls of durable writing to the system through an object that can be replaced.
 * Callers reach it by Ops(), which picks the installed replacement or else the system's own. Open
 * and Rename go through the Beneath functions, the other calls straight to the system. A separate
 * process-wide switch makes SyncDirectory succeed without doing anything.
 */
#include "platform/fileops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/beneath.h"
#include "platform/fsinternal.h"

namespace platform {
namespace {

std::atomic<FileOps*> g_ops{nullptr};
std::atomic<bool> g_durable{true};

}  // namespace

int FileOps::Open(const char* path, int flags, mode_t mode) {
    return OpenBeneath(path, flags, mode);
}

ssize_t FileOps::Write(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}

int FileOps::Fsync(int fd) {
    return ::fsync(fd);
}

int FileOps::FsyncDir(int fd) {
    return ::fsync(fd);
}

int FileOps::SyncFileRange(int fd, off_t offset, off_t length, unsigned flags) {
    return ::sync_file_range(fd, offset, length, flags);
}

int FileOps::Syncfs(int fd) {
    return ::syncfs(fd);
}

long long FileOps::DirtyBytes() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return -1;
    long long total = 0;
    int found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long long kb = 0;
        // The colon must match too, so a WritebackTmp line is not counted as Writeback. Values are
        // in kB: Dirty 100 and Writeback 20 come to 122880 bytes.
        if (std::sscanf(line, "Dirty: %lld kB", &kb) == 1 ||
            std::sscanf(line, "Writeback: %lld kB", &kb) == 1) {
            total += kb * 1024;
            ++found;
        }
    }
    std::fclose(f);
    // With either line absent the sum would be too low, so it is reported as unknown.
    return found == 2 ? total : -1;
}

int FileOps::Rename(const char* from, const char* to) {
    return RenameBeneath(from, to);
}

int FileOps::Close(int fd) {
    return ::close(fd);
}

FileOps& SystemOps() {
    static FileOps* system = new FileOps;  // used until the very end of the process
    return *system;
}

FileOps& Ops() {
    // Acquire pairs with the exchange in SetFileOps: a thread that sees a new object also sees
    // what was written to it before it was installed.
    FileOps* ops = g_ops.load(std::memory_order_acquire);
    return ops ? *ops : SystemOps();
}

bool DurabilityEnabled() {
    return g_durable.load(std::memory_order_relaxed);
}

void SetDurability(bool enabled) {
    g_durable = enabled;
}

std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "data/x" gives "data", but "/x" gives "/", since cutting at the slash would leave an empty
    // name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

Status SyncDirectory(const std::string& dir) {
    if (!DurabilityEnabled())
        return {};
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return Error::FromErrno(errno, "opening directory " + dir);
    }
    const int synced = Ops().FsyncDir(fd);
    // Kept before close(), which may overwrite errno.
    const int err = errno;
    close(fd);
    if (synced != 0)
        return Error::FromErrno(err, "syncing directory " + dir);
    return {};
}

namespace testhooks {

// The result is nullptr when no replacement was in place, so handing it back to this function
// restores the earlier state in either case.
FileOps* SetFileOps(FileOps* ops) {
    return g_ops.exchange(ops, std::memory_order_acq_rel);
}

}  // namespace testhooks

}  // namespace platform
