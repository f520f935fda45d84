#include "platform/durablebatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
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

// A DurableBatch's thread takes a group of files once it has this many, or this
// many bytes not yet written back, or at Flush.
constexpr size_t kGroupFiles = 32;
constexpr long long kGroupBytes = 8 << 20;
// Files queued for it at most, and files it holds open until they are synced. The
// syncs wait until it holds more than kMaxHeld (or Flush): every sync that commits
// the file system's journal pays for whatever else is in that commit, so one
// commit should cover many files.
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxHeld = 192;
// Write-back is started ahead of the sync for a file with this much not yet
// written back; for a small file the call costs more than it saves.
constexpr long long kEarlyWriteBack = 64 << 10;
// One syncfs() of the file system makes the held files durable at once, for about
// the price of one fsync, instead of a journal commit and a cache flush per file
// (500 files of 4 KB: 8 ms against 28-50 ms here). It also waits for what other
// processes have not written back, so it is taken only while that is little.
constexpr long long kDirtyElsewhere = 16 << 20;

struct Pending {
    int fd;
    std::string path;
    long long unsynced;
    bool onFs;  // on the file system the batch's syncfs reaches
};

// Before Linux 5.8 syncfs() reported no write-back error: the files' own fsyncs
// are the only check there.
bool SyncfsReportsErrors() {
    static const bool reports = [] {
        utsname u;
        int major = 0, minor = 0;
        if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2)
            return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

// fsync()s and closes every file; the first failure, if any. Several at once when
// there are many: syncs that wait together share the device's cache flushes.
std::optional<Error> SyncEach(const std::vector<Pending>& files) {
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
    std::vector<Pending> held;  // taken from the queue, not synced yet
    std::set<std::string> dirs;
    std::map<std::string, bool> dirOnFs;  // whether a directory is on fsDev
    bool busy = false;
    bool stop = false;
    std::optional<Error> failure;  // the first since the last Flush
    std::thread thread;
    // The directory the batch was made in, opened before any of its files was
    // written: syncfs() through it reports the write-back errors since then.
    int fsFd = -1;
    dev_t fsDev = 0;

    State() {
        if (!SyncfsReportsErrors())
            return;
        fsFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fsFd >= 0 && fstat(fsFd, &st) == 0) {
            fsDev = st.st_dev;
        } else if (fsFd >= 0) {
            close(fsFd);
            fsFd = -1;
        }
    }

    // Whether `dir` is on the file system syncfs reaches: asked once per directory.
    bool OnFs(const std::string& dir) {
        if (fsFd < 0)
            return false;
        auto it = dirOnFs.find(dir);
        if (it != dirOnFs.end())
            return it->second;
        struct stat st;
        const bool on = stat(dir.c_str(), &st) == 0 && st.st_dev == fsDev;
        dirOnFs.emplace(dir, on);
        return on;
    }

    // Makes `files` durable (and closes them), and with them, when `dirsToo`, the
    // directories in `dirs`: by one syncfs for those on the batch's file system
    // while little else is waiting to be written, else one fsync each.
    std::optional<Error> Sync(const std::vector<Pending>& files, long long own,
                              const std::set<std::string>* dirsToo) {
        std::vector<Pending> each;
        std::vector<Pending> covered;
        for (const Pending& p : files)
            (p.onFs ? covered : each).push_back(p);
        std::vector<std::string> dirsEach;
        bool dirsCovered = false;
        if (dirsToo) {
            for (const std::string& d : *dirsToo) {
                if (fsFd >= 0 && OnFsLocked(d))
                    dirsCovered = true;
                else
                    dirsEach.push_back(d);
            }
        }
        FileOps& ops = Ops();
        std::optional<Error> failed;
        if (!covered.empty() || dirsCovered) {
            const long long dirty = ops.DirtyBytes();
            if (dirty >= 0 && dirty - own <= kDirtyElsewhere) {
                if (ops.Syncfs(fsFd) != 0) {
                    const std::string what =
                        !covered.empty() ? covered.front().path : std::string("the installation");
                    failed = Error::FromErrno(errno, "syncing " + what);
                }
                for (const Pending& p : covered) {
                    if (ops.Close(p.fd) != 0 && !failed)
                        failed = Error::FromErrno(errno, "closing " + p.path);
                }
            } else {
                each.insert(each.end(), covered.begin(), covered.end());
                if (dirsCovered) {
                    for (const std::string& d : *dirsToo) {
                        if (OnFsLocked(d))
                            dirsEach.push_back(d);
                    }
                }
            }
        }
        if (!each.empty()) {
            std::optional<Error> e = SyncEach(each);
            if (e && !failed)
                failed = std::move(e);
        }
        for (const std::string& d : dirsEach) {
            Status synced = SyncDirectory(d);
            if (!synced && !failed)
                failed = std::move(synced).error();
        }
        return failed;
    }

    // dirOnFs as filled by Add (under mu); read only once nothing is being added.
    bool OnFsLocked(const std::string& dir) {
        auto it = dirOnFs.find(dir);
        return it != dirOnFs.end() && it->second;
    }

    void Run() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [&] {
                return stop || !ranges.empty() || queue.size() >= kGroupFiles ||
                       queuedBytes >= kGroupBytes;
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
                    // Only a start: the final sync reports what went wrong.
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
            busy = true;
            done.notify_all();
            lock.unlock();
            StartWriteBack(work);
            lock.lock();
            held.insert(held.end(), work.begin(), work.end());
            std::optional<Error> failed;
            if (held.size() > kMaxHeld) {
                std::vector<Pending> now;
                now.swap(held);
                lock.unlock();
                failed = Sync(now, UnsyncedOf(now), nullptr);
                lock.lock();
            }
            busy = false;
            if (failed && !failure)
                failure = std::move(failed);
            done.notify_all();
        }
    }

    static void StartWriteBack(const std::vector<Pending>& files) {
        for (const Pending& p : files) {
            if (p.unsynced >= kEarlyWriteBack)
                Ops().SyncFileRange(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }

    static long long UnsyncedOf(const std::vector<Pending>& files) {
        long long n = 0;
        for (const Pending& p : files)
            n += p.unsynced;
        return n;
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
    if (state_->fsFd >= 0)
        close(state_->fsFd);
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
    const std::string own = DirOf(path);
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        const std::string dir = path.substr(0, slash);
        if (!s.dirs.insert(dir).second)
            break;  // its parents are in the set already
        s.OnFs(dir);
    }
    const std::string top = path.empty() || path.front() != '/' ? "." : "/";
    if (s.dirs.insert(top).second)
        s.OnFs(top);
    if (!DurabilityEnabled()) {
        close(fd);
        return;
    }
    const bool onFs = s.OnFs(own);
    if (!s.thread.joinable())
        s.thread = std::thread([&s] { s.Run(); });
    s.done.wait(lock, [&] { return s.queue.size() < kMaxQueued; });
    s.queue.push_back({fd, path, unsynced, onFs});
    s.queuedBytes += unsynced;
    if (s.queue.size() >= kGroupFiles || s.queuedBytes >= kGroupBytes)
        s.wake.notify_one();
}

bool DurableBatch::Flush() {
    State& s = *state_;
    std::set<std::string> dirs;
    std::vector<Pending> files;
    std::optional<Error> failure;
    {
        std::unique_lock lock(s.mu);
        s.done.wait(lock, [&] { return s.ranges.empty() && !s.busy; });
        files.swap(s.held);
        files.insert(files.end(), s.queue.begin(), s.queue.end());
        s.queue.clear();
        s.queuedBytes = 0;
        failure.swap(s.failure);
        dirs.swap(s.dirs);
        s.done.notify_all();  // room in the queue again
    }
    if (DurabilityEnabled()) {
        State::StartWriteBack(files);
        std::optional<Error> synced = s.Sync(files, State::UnsyncedOf(files), &dirs);
        if (synced && !failure)
            failure = std::move(synced);
    }
    if (failure) {
        error_ = std::move(*failure);
        return false;
    }
    return true;
}

}  // namespace platform
