#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/fsinternal.h"

namespace platform {
namespace {

std::atomic<long long> g_fail_after{-1};
std::atomic<bool> g_durable{true};
std::atomic<bool> g_sync_fails{false};

// Write-back of a large file is started in pieces of this size while it is written.
constexpr long long kWriteBackChunk = 2 << 20;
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

bool SyncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;  // removed since: nothing of it is left to keep
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

void SetAtomicWriteFailureAfter(long long bytes) {
    g_fail_after = bytes;
}

AtomicFile::~AtomicFile() {
    Discard();
}

std::string AtomicFile::TempNameFor(const std::string& resolved_target) {
    size_t slash = resolved_target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : resolved_target.substr(0, slash + 1);
    std::string base =
        slash == std::string::npos ? resolved_target : resolved_target.substr(slash + 1);
    std::string temp = "." + base + ".orv-part";
    if (temp.size() > NAME_MAX) {
        // No room beside a long name: a fixed name made from it, so that a run
        // that was killed still leaves a temporary the next one overwrites.
        temp = "." + base.substr(0, NAME_MAX - 30) + "." +
               std::to_string(std::hash<std::string>{}(base) % 100000000000ULL) + ".orv-part";
    }
    return dir + temp;
}

bool AtomicFile::Open(std::string_view name, Mode mode) {
    Discard();
    mode_ = mode;
    failed_ = false;
    buf_.clear();
    if (!name.empty() && name.back() == '/') {
        errno = EISDIR;  // a directory's name names no file to write
        return false;
    }
    bool exists;
    target_ = Resolve(name, ".", exists);
    temp_ = TempNameFor(target_);
    // Keep the mode of the file being replaced (an executable stays executable).
    mode_t perm = 0666;
    struct stat st;
    bool had_target = exists && stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (had_target)
        perm = st.st_mode & 07777;
    written_ = writeBack_ = 0;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC;
    fd_ = open(temp_.c_str(), flags, perm);
    if (fd_ < 0 && errno == EEXIST) {
        unlink(temp_.c_str());  // left by a killed run
        fd_ = open(temp_.c_str(), flags, perm);
    }
    if (fd_ < 0)
        return false;
    if (had_target)
        fchmod(fd_, perm | S_IWUSR);
    return true;
}

bool AtomicFile::FlushBuffer() {
    size_t off = 0;
    while (off < buf_.size()) {
        ssize_t w = write(fd_, buf_.data() + off, buf_.size() - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            failed_ = true;
            break;
        }
        off += static_cast<size_t>(w);
    }
    written_ += static_cast<long long>(off);
    buf_.clear();
    if (batch_ && written_ - writeBack_ >= kWriteBackChunk && g_durable.load()) {
        batch_->WriteBack(fd_, writeBack_, written_ - writeBack_);
        writeBack_ = written_;
    }
    return !failed_;
}

bool AtomicFile::Write(const void* data, size_t size) {
    if (fd_ < 0 || failed_)
        return false;
    // One budget for every thread that writes: taken in one step, so that two
    // writers cannot both spend the same bytes.
    const long long want = static_cast<long long>(size);
    long long limit = g_fail_after.load();
    while (limit >= 0) {
        if (g_fail_after.compare_exchange_weak(limit, want > limit ? 0 : limit - want)) {
            if (want > limit) {
                failed_ = true;
                return false;
            }
            break;
        }
    }
    const char* p = static_cast<const char*>(data);
    if (mode_ == kText) {
        for (size_t i = 0; i < size; ++i) {
            if (p[i] == '\n')
                buf_ += '\r';
            buf_ += p[i];
        }
    } else if (size >= 65536) {
        if (!FlushBuffer())
            return false;
        buf_.assign(p, size);
        return FlushBuffer();
    } else {
        buf_.append(p, size);
    }
    if (buf_.size() >= 65536)
        return FlushBuffer();
    return true;
}

bool AtomicFile::Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        failed_ = true;
        return false;
    }
    std::vector<char> tmp(static_cast<size_t>(n) + 1);
    vsnprintf(tmp.data(), tmp.size(), fmt, ap2);
    va_end(ap2);
    return Write(tmp.data(), static_cast<size_t>(n));
}

bool AtomicFile::Commit(bool durable) {
    if (fd_ < 0)
        return false;
    durable = durable && g_durable.load();
    bool ok = !failed_ && FlushBuffer();
    if (ok && durable && fsync(fd_) != 0)
        ok = false;
    if (!durable && batch_ && ok) {
        // The batch syncs the file through this descriptor after the rename.
        ok = rename(temp_.c_str(), target_.c_str()) == 0;
        if (ok) {
            batch_->Add(fd_, target_, written_ - writeBack_);
        } else {
            close(fd_);
            unlink(temp_.c_str());
        }
        fd_ = -1;
        return ok;
    }
    if (close(fd_) != 0)
        ok = false;
    fd_ = -1;
    if (ok && rename(temp_.c_str(), target_.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(temp_.c_str());
    if (ok && durable) {
        // Make the rename itself survive a power cut.
        size_t slash = target_.rfind('/');
        SyncDir(slash == std::string::npos ? "." : target_.substr(0, slash + 1));
    }
    return ok;
}

void SetDurabilityForBenchmark(bool enabled) {
    g_durable = enabled;
}

void SetSyncFailureForTest(bool fail) {
    g_sync_fails = fail;
}

namespace {

// fsync()s and closes every file; false if any sync failed. Several at once when
// there are many: syncs that wait together share the device's cache flushes.
bool SyncAll(const std::vector<int>& fds) {
    constexpr size_t kSyncThreads = 4;
    const size_t threads = fds.size() >= 4 * kSyncThreads ? kSyncThreads : 1;
    std::atomic<bool> ok{true};
    auto share = [&](size_t first) {
        for (size_t i = first; i < fds.size(); i += threads) {
            if (fsync(fds[i]) != 0)
                ok = false;
            close(fds[i]);
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(share, t);
    share(0);
    for (auto& h : helpers)
        h.join();
    return ok;
}

}  // namespace

struct DurableBatch::State {
    std::mutex mu;
    std::condition_variable wake;  // work queued, or stop
    std::condition_variable done;  // queue drained, or room in it
    std::vector<int> queue;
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
    bool failed = false;
    std::vector<int> held;  // the thread's own (and the destructor's after the join)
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
                    sync_file_range(r.fd, r.offset, r.length, SYNC_FILE_RANGE_WRITE);
                    close(r.fd);
                }
                lock.lock();
                busy = false;
                done.notify_all();
                continue;
            }
            std::vector<int> work;
            work.swap(queue);
            queuedBytes = 0;
            const bool flushNow = flushing;
            busy = true;
            done.notify_all();
            lock.unlock();
            for (int fd : work)
                sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            held.insert(held.end(), work.begin(), work.end());
            bool ok = true;
            if (flushNow || held.size() > kMaxHeld) {
                // Write-back has started for all of them: the first fsync commits the
                // journal for the lot, the others find their part done.
                ok = SyncAll(held);
                held.clear();
            }
            lock.lock();
            heldCount = held.size();
            busy = false;
            if (!ok)
                failed = true;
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
    for (int fd : state_->queue)
        close(fd);
    for (int fd : state_->held)
        close(fd);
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
    if (!g_durable.load()) {
        close(fd);
        return;
    }
    if (!s.thread.joinable())
        s.thread = std::thread([&s] { s.Run(); });
    s.done.wait(lock, [&] { return s.queue.size() < kMaxQueued; });
    s.queue.push_back(fd);
    s.queuedBytes += unsynced;
    if (s.queue.size() >= kGroupFiles || s.queuedBytes >= kGroupBytes)
        s.wake.notify_one();
}

bool DurableBatch::Flush() {
    State& s = *state_;
    std::set<std::string> dirs;
    bool ok;
    {
        std::unique_lock lock(s.mu);
        s.flushing = true;
        s.wake.notify_one();
        s.done.wait(lock, [&] {
            return s.queue.empty() && s.ranges.empty() && !s.busy && s.heldCount == 0;
        });
        s.flushing = false;
        ok = !s.failed && !g_sync_fails.load();
        s.failed = false;
        dirs.swap(s.dirs);
    }
    if (!g_durable.load())
        return ok;
    for (const std::string& dir : dirs) {
        if (!SyncDir(dir))
            ok = false;
    }
    return ok;
}

void AtomicFile::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        unlink(temp_.c_str());
    }
    buf_.clear();
}

}  // namespace platform
