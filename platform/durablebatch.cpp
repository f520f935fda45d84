#include "platform/durablebatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileops.h"
#include "platform/fsinternal.h"

namespace platform {
namespace {

// A DurableBatch's thread starts write-back for a group of files once it has this
// many, or this many bytes not yet written back, or at Flush.
constexpr size_t kGroupFiles = 32;
constexpr long long kGroupBytes = 8 << 20;
// Files queued for it at most, and files it holds open after write-back began.
// The syncs wait until it holds more than kMaxHeld (or Flush): every sync that
// commits the file system's journal pays for whatever else is in that commit,
// which on a busy machine includes other processes' data, so one commit should
// cover many files.
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxHeld = 192;

struct Pending {
    int fd;
    std::string path;
};

// fsync()s and closes every file; the first failure, if any. Several at once when
// there are many: syncs that wait together share the device's cache flushes.
std::optional<Error> SyncAll(const std::vector<Pending>& files) {
    constexpr size_t kSyncThreads = 4;
    const size_t threads = files.size() >= 4 * kSyncThreads ? kSyncThreads : 1;
    std::mutex mu;
    std::optional<Error> failure;
    auto share = [&](size_t first) {
        FileOps& ops = Ops();
        for (size_t i = first; i < files.size(); i += threads) {
            const char* doing = nullptr;
            int err = 0;
            if (ops.Fsync(files[i].fd) != 0) {
                err = errno;
                doing = "syncing ";
            }
            // A file system that reports write errors only at close (NFS) does it here.
            if (ops.Close(files[i].fd) != 0 && !doing) {
                err = errno;
                doing = "closing ";
            }
            if (doing) {
                std::lock_guard lock(mu);
                if (!failure)
                    failure = Error::FromErrno(err, doing + files[i].path);
            }
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(share, t);
    share(0);
    for (auto& h : helpers)
        h.join();
    return failure;
}

}  // namespace

struct DurableBatch::State {
    std::mutex mu;
    std::condition_variable wake;  // work queued, or stop
    std::condition_variable done;  // queue drained, or room in it
    std::vector<Pending> queue;
    long long queuedBytes = 0;  // not yet written back
    struct Range {
        int fd;
        long long offset, length;
    };
    std::vector<Range> ranges;  // write-back to start for files still being written
    size_t heldCount = 0;       // held.size(), for the other threads
    std::set<std::string> dirs;
    bool busy = false;
    bool flushing = false;
    bool stop = false;
    std::optional<Error> failure;  // the first since the last Flush
    std::vector<Pending> held;     // the thread's own (and the destructor's after the join)
    std::thread thread;

    void Run() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [&] {
                return stop || !ranges.empty() || queue.size() >= kGroupFiles ||
                       queuedBytes >= kGroupBytes ||
                       (flushing && (!queue.empty() || heldCount > 0));
            });
            if (stop)
                return;
            if (!ranges.empty()) {
                // Submitting write-back can block while the device's queue is full;
                // here that does not hold up the writer.
                std::vector<Range> todo;
                todo.swap(ranges);
                busy = true;
                lock.unlock();
                for (const Range& r : todo) {
                    // Only a start: the final fsync reports what went wrong.
                    Ops().SyncFileRange(r.fd, r.offset, r.length, SYNC_FILE_RANGE_WRITE);
                    close(r.fd);
                }
                lock.lock();
                busy = false;
                done.notify_all();
                continue;
            }
            std::vector<Pending> work;
            work.swap(queue);
            queuedBytes = 0;
            const bool flushNow = flushing;
            busy = true;
            done.notify_all();
            lock.unlock();
            for (const Pending& p : work)
                Ops().SyncFileRange(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            held.insert(held.end(), work.begin(), work.end());
            std::optional<Error> failed;
            if (flushNow || held.size() > kMaxHeld) {
                // Write-back has started for all of them: the first fsync commits the
                // journal for the lot, the others find their part done.
                failed = SyncAll(held);
                held.clear();
            }
            lock.lock();
            heldCount = held.size();
            busy = false;
            if (failed && !failure)
                failure = std::move(failed);
            done.notify_all();
        }
    }
};

DurableBatch::DurableBatch() : state_(std::make_unique<State>()) {}

DurableBatch::~DurableBatch() {
    {
        std::lock_guard lock(state_->mu);
        state_->stop = true;
    }
    state_->wake.notify_all();
    if (state_->thread.joinable())
        state_->thread.join();
    for (const Pending& p : state_->queue)
        close(p.fd);
    for (const Pending& p : state_->held)
        close(p.fd);
    for (const auto& r : state_->ranges)
        close(r.fd);
}

void DurableBatch::WriteBack(int fd, long long offset, long long length) {
    State& s = *state_;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;  // the final sync does it all
    std::lock_guard lock(s.mu);
    if (!s.thread.joinable())
        s.thread = std::thread([&s] { s.Run(); });
    s.ranges.push_back({own, offset, length});
    s.wake.notify_one();
}

void DurableBatch::Add(int fd, const std::string& path, long long unsynced) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    // Every directory on the path: the rename is in the last one, and any of the
    // others may be new.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (!s.dirs.insert(path.substr(0, slash)).second)
            break;  // its parents are in the set already
    }
    s.dirs.insert(path.empty() || path.front() != '/' ? "." : "/");
    if (!DurabilityEnabled()) {
        close(fd);
        return;
    }
    if (!s.thread.joinable())
        s.thread = std::thread([&s] { s.Run(); });
    s.done.wait(lock, [&] { return s.queue.size() < kMaxQueued; });
    s.queue.push_back({fd, path});
    s.queuedBytes += unsynced;
    if (s.queue.size() >= kGroupFiles || s.queuedBytes >= kGroupBytes)
        s.wake.notify_one();
}

bool DurableBatch::Flush() {
    State& s = *state_;
    std::set<std::string> dirs;
    std::optional<Error> failure;
    {
        std::unique_lock lock(s.mu);
        s.flushing = true;
        s.wake.notify_one();
        s.done.wait(lock, [&] {
            return s.queue.empty() && s.ranges.empty() && !s.busy && s.heldCount == 0;
        });
        s.flushing = false;
        failure.swap(s.failure);
        dirs.swap(s.dirs);
    }
    if (DurabilityEnabled()) {
        for (const std::string& dir : dirs) {
            Status synced = SyncDirectory(dir);
            if (!synced && !failure)
                failure = std::move(synced).error();
        }
    }
    if (failure) {
        error_ = std::move(*failure);
        return false;
    }
    return true;
}

}  // namespace platform
