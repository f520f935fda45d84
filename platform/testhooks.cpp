/*
 * Injects failures into file operations for tests. Each FaultyFileOps call that can be told to
 * fail is counted in Fails first, and either stops there with errno set or goes on to SystemOps;
 * writes also draw on a shared byte budget. The older hooks drive one common FaultyFileOps object,
 * which UpdateLegacy installs while at least one of them is on. Their flags are guarded by
 * g_legacyMu, while the object itself relies on atomics.
 */
#include "platform/testhooks.h"

#include <unistd.h>

#include <mutex>

#include "platform/fsinternal.h"

namespace platform {
namespace testhooks {

void FaultyFileOps::Fail(Call call, int err, int skip) {
    // The error is stored before the threshold, so a thread that sees the new threshold also finds
    // its error.
    errno_[call] = err;
    failFrom_[call] = calls_[call].load() + skip;
}

void FaultyFileOps::FailWritesAfter(long long bytes, int err) {
    // Same order as in Fail: the error is in place before the budget can run out.
    budgetErrno_ = err;
    budget_ = bytes;
}

// Use counts and a figure set by SetDirtyBytes are kept.
void FaultyFileOps::Heal() {
    for (auto& f : failFrom_)
        f = kNever;
    budget_ = -1;
}

bool FaultyFileOps::Fails(Call call) {
    // `n` is the count before this use. After 3 calls, Fail with skip 2 puts the threshold at 5:
    // the uses with n = 3 and 4 pass, and those from n = 5 on fail.
    const int n = calls_[call].fetch_add(1);
    if (n < failFrom_[call].load())
        return false;
    errno = errno_[call].load();
    return true;
}

int FaultyFileOps::Open(const char* path, int flags, mode_t mode) {
    return Fails(kOpen) ? -1 : SystemOps().Open(path, flags, mode);
}

ssize_t FaultyFileOps::Write(int fd, const void* data, size_t size) {
    if (Fails(kWrite))
        return -1;
    const long long want = static_cast<long long>(size);
    long long limit = budget_.load();
    // A negative budget means no limit. With 10 bytes left, a write of 16 takes all 10 and is cut
    // to 10; the next non-empty write finds 0 and fails. When another thread changes the budget
    // first, the exchange reloads `limit` and the sum is done again.
    while (limit >= 0) {
        const long long left = want > limit ? 0 : limit - want;
        if (budget_.compare_exchange_weak(limit, left)) {
            if (limit == 0 && want > 0) {
                errno = budgetErrno_.load();
                return -1;
            }
            size = static_cast<size_t>(want > limit ? limit : want);
            break;
        }
    }
    return SystemOps().Write(fd, data, size);
}

int FaultyFileOps::Fsync(int fd) {
    return Fails(kFsync) ? -1 : SystemOps().Fsync(fd);
}

int FaultyFileOps::FsyncDir(int fd) {
    return Fails(kFsyncDir) ? -1 : SystemOps().FsyncDir(fd);
}

int FaultyFileOps::SyncFileRange(int fd, off_t offset, off_t length, unsigned flags) {
    return Fails(kSyncFileRange) ? -1 : SystemOps().SyncFileRange(fd, offset, length, flags);
}

int FaultyFileOps::Syncfs(int fd) {
    return Fails(kSyncfs) ? -1 : SystemOps().Syncfs(fd);
}

long long FaultyFileOps::DirtyBytes() {
    const long long set = dirty_.load();
    // Neither counted nor failed: only the figure can be replaced.
    return set == -2 ? SystemOps().DirtyBytes() : set;
}

int FaultyFileOps::Rename(const char* from, const char* to) {
    return Fails(kRename) ? -1 : SystemOps().Rename(from, to);
}

int FaultyFileOps::Close(int fd) {
    if (!Fails(kClose))
        return SystemOps().Close(fd);
    // The real close may overwrite errno, so the injected error is put back after it.
    const int err = errno;
    SystemOps().Close(fd);  // as on Linux: the descriptor is gone whatever close says
    errno = err;
    return -1;
}

}  // namespace testhooks

namespace {

std::mutex g_legacyMu;
bool g_legacySync = false;
bool g_legacyWrite = false;

testhooks::FaultyFileOps& Legacy() {
    static auto* ops = new testhooks::FaultyFileOps;  // may be in use until the end
    return *ops;
}

// In force while either old hook is on.
void UpdateLegacy() {
    // Call with g_legacyMu held and the flags already updated.
    testhooks::FaultyFileOps& ops = Legacy();
    if (g_legacySync || g_legacyWrite) {
        testhooks::SetFileOps(&ops);
        return;
    }
    // The current operations are learnt only by swapping them out, so a test's own object is taken
    // out briefly and put back.
    FileOps* previous = testhooks::SetFileOps(nullptr);
    if (previous != &ops)
        testhooks::SetFileOps(previous);  // someone else's: leave it
}

}  // namespace

void SetSyncFailureForTest(bool fail) {
    std::lock_guard lock(g_legacyMu);
    testhooks::FaultyFileOps& ops = Legacy();
    if (fail) {
        // Failures are set up before UpdateLegacy installs the object.
        ops.Fail(testhooks::FaultyFileOps::kFsync, EIO);
        ops.Fail(testhooks::FaultyFileOps::kFsyncDir, EIO);
        ops.Fail(testhooks::FaultyFileOps::kSyncfs, EIO);
    } else {
        ops.Pass(testhooks::FaultyFileOps::kFsync);
        ops.Pass(testhooks::FaultyFileOps::kFsyncDir);
        ops.Pass(testhooks::FaultyFileOps::kSyncfs);
    }
    g_legacySync = fail;
    UpdateLegacy();
}

void SetAtomicWriteFailureAfter(long long bytes) {
    std::lock_guard lock(g_legacyMu);
    Legacy().FailWritesAfter(bytes);
    // 0 counts as on: the very next non-empty write fails. Only a negative value turns the hook
    // off, matching the test in Write.
    g_legacyWrite = bytes >= 0;
    UpdateLegacy();
}

void SetDurabilityForBenchmark(bool enabled) {
    SetDurability(enabled);
}

}  // namespace platform
