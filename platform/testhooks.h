// The platform layer's test hooks, all in one place. Nothing in a shipped run
// sets them.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/fileops.h"

namespace platform {
namespace testhooks {

// SetFileOps (platform/fileops.h) for a scope.
class ScopedFileOps {
  public:
    explicit ScopedFileOps(FileOps& ops) : previous_(SetFileOps(&ops)) {}
    ~ScopedFileOps() { SetFileOps(previous_); }
    ScopedFileOps(const ScopedFileOps&) = delete;
    ScopedFileOps& operator=(const ScopedFileOps&) = delete;

  private:
    FileOps* previous_;
};

// Passes every call on to the system except those it has been told to fail. A
// failed call does what the failing system call does: nothing, except that a
// failed close still releases the descriptor. Safe to use from several threads.
class FaultyFileOps : public FileOps {
  public:
    enum Call {
        kOpen,
        kWrite,
        kFsync,
        kFsyncDir,
        kSyncFileRange,
        kSyncfs,
        kRename,
        kClose,
        kCallKinds
    };

    // From its (skip + 1)-th use after this call on, `call` fails with `err`.
    void Fail(Call call, int err, int skip = 0);
    // `call` goes through again.
    void Pass(Call call) { failFrom_[call] = kNever; }
    // Writes go through for `bytes` more bytes in all, then fail with `err`, as
    // on a disk that fills up: the write that reaches the limit writes what still
    // fits and returns that count. -1 lifts the limit. One budget for every
    // thread, taken in one step, so that two writers cannot spend the same bytes.
    void FailWritesAfter(long long bytes, int err = ENOSPC);
    // Nothing fails any more.
    void Heal();
    // What DirtyBytes answers from now on (-2: the system's own figure).
    void SetDirtyBytes(long long bytes) { dirty_ = bytes; }
    // Uses of `call` so far, failed ones included.
    int calls(Call call) const { return calls_[call].load(); }

    int Open(const char* path, int flags, mode_t mode) override;
    ssize_t Write(int fd, const void* data, size_t size) override;
    int Fsync(int fd) override;
    int FsyncDir(int fd) override;
    int SyncFileRange(int fd, off_t offset, off_t length, unsigned flags) override;
    int Syncfs(int fd) override;
    long long DirtyBytes() override;
    int Rename(const char* from, const char* to) override;
    int Close(int fd) override;

  private:
    // Counts the use; true (with errno set) when it is to fail.
    bool Fails(Call call);

    static constexpr int kNever = 1 << 30;
    std::atomic<int> calls_[kCallKinds] = {};
    std::atomic<int> failFrom_[kCallKinds] = {kNever, kNever, kNever, kNever,
                                              kNever, kNever, kNever, kNever};
    std::atomic<int> errno_[kCallKinds] = {};
    std::atomic<long long> budget_{-1};
    std::atomic<int> budgetErrno_{ENOSPC};
    std::atomic<long long> dirty_{-2};
};

// How long InstallLock::Acquire waits for another run when no wait is given
// (InstallLock::kDefaultWait until set).
void SetInstallLockWait(std::chrono::milliseconds wait);

}  // namespace testhooks

// For benchmarks only: false makes every sync of AtomicFile and DurableBatch a
// no-op, to measure what durability costs. Never for real installations.
void SetDurabilityForBenchmark(bool enabled);

// Older hooks, kept for the tests that still use them; both work through the
// operations above, at the real calls.

// While `fail` holds, every sync of a file, a directory or a file system fails
// with EIO.
void SetSyncFailureForTest(bool fail);

// Writes fail with ENOSPC once the given number of further bytes has been written
// in total; -1 turns it off.
void SetAtomicWriteFailureAfter(long long bytes);

}  // namespace platform
