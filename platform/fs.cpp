#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, std::string_view comp) {
    if (dir.empty() || dir == ".")
        return std::string(comp);
    std::string out = dir;
    if (out.back() != '/')
        out += '/';
    out += comp;
    return out;
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// Smallest case-insensitive match in `dir`, so that the choice is stable when
// several spellings coexist.
bool ScanNoCase(DIR* d, std::string_view comp, std::string& found) {
    bool any = false;
    while (dirent* e = readdir(d)) {
        std::string_view n(e->d_name);
        if (EqualsNoCase(n, comp) && (!any || n < found)) {
            found.assign(n);
            any = true;
        }
    }
    return any;
}

// Listings of the directories in which names had to be looked up without regard
// to case, so that creating many new files in one directory does not read it once
// per file. A listing belongs to a directory inode and is kept exact by inotify:
// every change that completed before a lookup has queued its event by then, and
// the queue is read before each answer. Only for local file systems, where every
// change goes through this kernel's inotify.
class ListingCache {
  public:
    // 1 or 0: whether `dir` holds a match (in `found`); -1: no answer from here.
    int Find(const std::string& dir, std::string_view comp, std::string& found) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return -1;
        const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
        std::lock_guard lock(mu_);
        if (fd_ == -1)
            return -1;
        if (fd_ >= 0) {
            // Read the queue only now: had the directory been removed and its inode
            // number reused before the stat, its removal is among these events.
            Drain();
        }
        auto at = byInode_.find(key);
        if (at == byInode_.end()) {
            // A listing costs a watch, and a process that holds one at its end
            // waits several milliseconds in exit for the kernel to release it:
            // only a directory scanned again and again gets one.
            if (scans_.size() > 4 * kMaxListings)
                scans_.clear();
            if (++scans_[key] < kScansBeforeListing)
                return -1;
            if (fd_ == -2)
                fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0)
                return -1;
            int loaded = Load(dir, comp, found);
            if (loaded < 0)
                scans_[key] = INT_MIN;  // not to be listed: scan it as before
            return loaded;
        }
        Listing& l = listings_[at->second];
        l.lastUse = ++clock_;
        return Answer(l, comp, found);
    }

  private:
    struct Listing {
        dev_t dev = 0;
        ino_t ino = 0;
        unsigned long long lastUse = 0;
        std::unordered_map<std::string, std::vector<std::string>> names;  // by lower case

        void Add(std::string_view name) {
            auto& v = names[LowerAscii(name)];
            for (const auto& n : v) {
                if (n == name)
                    return;
            }
            v.emplace_back(name);
        }
        void Remove(std::string_view name) {
            auto it = names.find(LowerAscii(name));
            if (it == names.end())
                return;
            auto& v = it->second;
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == name) {
                    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
            if (v.empty())
                names.erase(it);
        }
    };

    static constexpr size_t kMaxListings = 64;
    static constexpr int kScansBeforeListing = 4;
    static constexpr uint32_t kEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

    static int Answer(const Listing& l, std::string_view comp, std::string& found) {
        auto it = l.names.find(LowerAscii(comp));
        if (it == l.names.end())
            return 0;
        found = *std::min_element(it->second.begin(), it->second.end());
        return 1;
    }

    static bool Local(int fd) {
        struct statfs fs;
        if (fstatfs(fd, &fs) != 0)
            return false;
        switch (static_cast<unsigned long>(fs.f_type)) {
            case 0xEF53:      // ext2, ext3, ext4
            case 0x58465342:  // XFS
            case 0x9123683E:  // Btrfs
            case 0x01021994:  // tmpfs
            case 0xF2F52010:  // F2FS
                return true;
            default:
                return false;
        }
    }

    void Forget(int wd) {
        auto it = listings_.find(wd);
        if (it == listings_.end())
            return;
        byInode_.erase({it->second.dev, it->second.ino});
        listings_.erase(it);
    }

    void ForgetAll() {
        for (const auto& [wd, l] : listings_)
            inotify_rm_watch(fd_, wd);
        listings_.clear();
        byInode_.clear();
    }

    void Drain() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno != EAGAIN)
                    ForgetAll();  // cannot tell what changed
                return;
            }
            // A read that left room for the largest event found the queue empty.
            const bool last =
                static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    ForgetAll();
                    continue;
                }
                auto it = listings_.find(e->wd);
                if (it == listings_.end())
                    continue;
                if (e->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    Forget(e->wd);
                    continue;
                }
                std::string_view name(e->len ? e->name : "");
                name = name.substr(0, name.find('\0'));
                if (e->mask & (IN_CREATE | IN_MOVED_TO))
                    it->second.Add(name);
                else if (e->mask & (IN_DELETE | IN_MOVED_FROM))
                    it->second.Remove(name);
            }
            if (last)
                return;
        }
    }

    int Load(const std::string& dir, std::string_view comp, std::string& found) {
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            return -1;
        struct stat st;
        if (fstat(dfd, &st) != 0 || !Local(dfd)) {
            close(dfd);
            return -1;
        }
        if (listings_.size() >= kMaxListings) {
            auto oldest = listings_.begin();
            for (auto it = listings_.begin(); it != listings_.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            }
            inotify_rm_watch(fd_, oldest->first);
            Forget(oldest->first);
        }
        // Watch the very inode that is read (through its descriptor, not the
        // name) and read it after the watch is in place: changes during the read
        // then come as events too and are applied over it.
        const std::string self = "/proc/self/fd/" + std::to_string(dfd);
        int wd = inotify_add_watch(fd_, self.c_str(), kEvents);
        DIR* d = wd >= 0 ? fdopendir(dfd) : nullptr;
        if (!d) {
            if (wd >= 0)
                inotify_rm_watch(fd_, wd);
            close(dfd);
            return -1;
        }
        Forget(wd);  // a watch that already existed belongs to an older listing
        Listing l;
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.lastUse = ++clock_;
        while (dirent* e = readdir(d))
            l.Add(e->d_name);
        closedir(d);
        byInode_[{l.dev, l.ino}] = wd;
        listings_[wd] = std::move(l);
        Drain();
        auto it = listings_.find(wd);
        if (it == listings_.end())
            return -1;  // gone while it was read
        return Answer(it->second, comp, found);
    }

    std::mutex mu_;
    int fd_ = -2;  // the inotify instance; -2 before the first use, -1 when unavailable
    unsigned long long clock_ = 0;
    std::unordered_map<int, Listing> listings_;  // by watch descriptor
    std::map<std::pair<dev_t, ino_t>, int> byInode_;
    std::map<std::pair<dev_t, ino_t>, int> scans_;  // directories read without a listing
};

ListingCache& Listings() {
    static ListingCache* cache = new ListingCache;  // used until the very end of the process
    return *cache;
}

bool FindNoCase(const std::string& dir, std::string_view comp, std::string& found) {
    const std::string path = dir.empty() ? "." : dir;
    int cached = Listings().Find(path, comp, found);
    if (cached >= 0)
        return cached == 1;
    DIR* d = opendir(path.c_str());
    if (!d)
        return false;
    bool any = ScanNoCase(d, comp, found);
    closedir(d);
    return any;
}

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

// ResolveName; `exists` tells whether the whole name was found (false when it
// surely was not).
std::string Resolve(std::string_view name, std::string_view base, bool& exists) {
    exists = true;
    if (!name.empty() && name.front() == '/')
        return std::string(name);
    std::string cur(base);
    bool resolving = true;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view comp = name.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty() || comp == ".") {
            if (end == name.size())
                break;
            continue;
        }
        std::string next = Join(cur, comp);
        if (resolving && comp != ".." && !Exists(next)) {
            std::string found;
            if (FindNoCase(cur.empty() ? std::string(".") : cur, comp, found)) {
                next = Join(cur, found);
            } else {
                resolving = false;
            }
        }
        cur = std::move(next);
        if (end == name.size())
            break;
    }
    exists = resolving;
    if (base == "." && cur == ".")
        return ".";
    return cur;
}

}  // namespace

std::string ResolveName(std::string_view name, std::string_view base) {
    bool exists;
    return Resolve(name, base, exists);
}

FILE* OpenFile(std::string_view name, const char* mode) {
    std::string m(mode);
    // Text mode is handled by TextGets / AtomicFile; the stream itself is binary.
    for (auto& c : m) {
        if (c == 't')
            c = 'b';
    }
    if (m.find('b') == std::string::npos)
        m += 'b';
    return fopen(ResolveName(name).c_str(), m.c_str());
}

char* TextGets(char* buf, int size, FILE* f) {
    if (size <= 0)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = getc(f);
        if (c == EOF)
            break;
        if (c == '\r') {
            int d = getc(f);
            if (d == '\n') {
                c = '\n';
            } else if (d != EOF) {
                ungetc(d, f);
            }
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n == 0 ? nullptr : buf;
}

bool MakeWritable(std::string_view name) {
    std::string path = ResolveName(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (st.st_mode & S_IWUSR)
        return true;
    return chmod(path.c_str(), st.st_mode | S_IWUSR) == 0;
}

bool FileExists(std::string_view name) {
    return Exists(ResolveName(name));
}

bool MakeDirs(std::string_view dir) {
    std::string resolved = ResolveName(dir);
    std::string cur;
    if (!resolved.empty() && resolved.front() == '/')
        cur = "/";
    size_t pos = 0;
    while (pos < resolved.size()) {
        size_t end = resolved.find('/', pos);
        if (end == std::string::npos)
            end = resolved.size();
        if (end > pos) {
            cur.append(resolved, pos, end - pos);
            if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
                return false;
            struct stat st;
            if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
        cur += '/';
        pos = end + 1;
    }
    return true;
}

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
    return dir + "." + base + ".orv-part";
}

bool AtomicFile::Open(std::string_view name, Mode mode) {
    Discard();
    mode_ = mode;
    failed_ = false;
    buf_.clear();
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
    long long limit = g_fail_after.load();
    if (limit >= 0) {
        if (static_cast<long long>(size) > limit) {
            g_fail_after = 0;
            failed_ = true;
            return false;
        }
        g_fail_after = limit - static_cast<long long>(size);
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
        std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return ok;
}

void SetDurabilityForBenchmark(bool enabled) {
    g_durable = enabled;
}

void SetSyncFailureForTest(bool fail) {
    g_sync_fails = fail;
}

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
