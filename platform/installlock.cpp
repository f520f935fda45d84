#include "platform/installlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fsinternal.h"
#include "platform/installdir.h"
#include "platform/process.h"
#include "platform/testhooks.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_waitMs{InstallLock::kDefaultWait.count()};
constexpr std::chrono::milliseconds kPoll{20};

// This process's hold on one lock file.
struct Hold {
    pid_t pid = 0;  // the process the entry belongs to (a fork's child inherits it)
    int fd = -1;
    int depth = 0;           // holds given out and not released
    bool acquiring = false;  // a thread is waiting for another process to let go
    bool writable = false;
};

struct Registry {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, Hold> holds;  // by lock file path
    unsigned generation = 0;
};

Registry& Reg() {
    static auto* registry = new Registry;  // used until the very end of the process
    return *registry;
}

// The entry for `path`, as this process's own.
Hold& OwnHold(Registry& r, const std::string& path) {
    Hold& h = r.holds[path];
    if (h.pid != ThisProcess()) {
        // Inherited through fork(): the hold is the parent's. Closing this copy of
        // its descriptor leaves the parent's lock in place.
        if (h.fd >= 0)
            close(h.fd);
        h = Hold{};
        h.pid = ThisProcess();
    }
    return h;
}

// What is under the lock file's name when it is no regular file, for the player to
// remove: "" when that cannot be told.
std::string OddLockFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return {};
    const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISDIR(st.st_mode)  ? "a directory"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISREG(st.st_mode)  ? nullptr
                                              : "a device";
    return what ? std::string(InstallLock::kFileName) + " is " + what +
                      ", not the launcher's lock file"
                : std::string();
}

// Never follows a link, nor waits on a FIFO, put under the lock file's name. A
// read-only installation still locks through a descriptor open for reading.
Expected<int> OpenLockFile(const std::string& path, bool& writable) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    int err = errno;
    if (fd < 0 && (err == EACCES || err == EROFS)) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | kFlags);
    }
    if (fd < 0) {
        if (std::string odd = OddLockFile(path); !odd.empty())
            return Error(Error::Kind::kIo, odd, err);
        return Error::FromErrno(err, "opening " + path);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        if (std::string odd = OddLockFile(path); !odd.empty())
            return Error(Error::Kind::kIo, odd, EINVAL);
        return Error(Error::Kind::kIo, "not a regular file", EINVAL).In("opening " + path);
    }
    return fd;
}

// "orv-patch (process 4242)" from the holder's record, or "" when there is none.
std::string HolderOf(int fd) {
    char buf[512];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return {};
    std::string line(buf, static_cast<size_t>(n));
    line = line.substr(0, line.find('\n'));
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size())
        return {};
    const std::string pid = line.substr(space + 1);
    if (pid.find_first_not_of("0123456789") != std::string::npos)
        return {};
    return line.substr(0, space) + " (process " + pid + ")";
}

std::string HolderOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    std::string holder = HolderOf(fd);
    close(fd);
    return holder;
}

Error Busy(const std::string& holder) {
    return Error(Error::Kind::kBusy, holder.empty() ? "the installation is in use by another run"
                                                    : "the installation is in use by " + holder);
}

void RecordHolder(int fd, const std::string& program) {
    std::string name = program.empty() ? "?" : program;
    for (char& c : name) {
        if (c == '\n' || c == '\0')
            c = '?';
    }
    const std::string line = name + " " + std::to_string(ThisProcess()) + "\n";
    // Who holds it is only told to others; a failure here changes nothing else.
    if (ftruncate(fd, 0) == 0 && pwrite(fd, line.data(), line.size(), 0) < 0) {
    }
}

// Whether `fd` is still the file under `path`: a holder removes the file as it lets
// go, and a lock taken on a removed file excludes nobody.
bool StillThere(int fd, const std::string& path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the flock, polling until `deadline`; the descriptor on success.
Expected<int> TakeLock(const std::string& path, const std::string& program,
                       Clock::time_point deadline, bool& writable) {
    for (;;) {
        Expected<int> fd = OpenLockFile(path, writable);
        if (!fd)
            return fd;
        for (;;) {
            if (flock(*fd, LOCK_EX | LOCK_NB) == 0)
                break;
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err != EWOULDBLOCK) {
                close(*fd);
                return Error::FromErrno(err, "locking " + path);
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                std::string holder = HolderOf(*fd);
                close(*fd);
                return Busy(holder);
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
        }
        if (StillThere(*fd, path)) {
            if (writable)
                RecordHolder(*fd, program);
            return fd;
        }
        close(*fd);  // removed by the holder before us: lock the file now there
    }
}

}  // namespace

Expected<InstallLock> InstallLock::Acquire(const std::string& program) {
    return Acquire(program, std::chrono::milliseconds(g_waitMs.load()));
}

Expected<InstallLock> InstallLock::Acquire(const std::string& program,
                                           std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    const std::string path = InstallDirectory() + "/" + kFileName;
    Registry& r = Reg();
    std::unique_lock lock(r.mu);
    for (;;) {
        Hold& h = OwnHold(r, path);
        if (h.depth > 0) {
            ++h.depth;
            return InstallLock(path);
        }
        if (!h.acquiring)
            break;
        // Another thread of this process is waiting for the lock: wait with it.
        if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            Hold& again = OwnHold(r, path);
            if (again.depth > 0) {
                ++again.depth;
                return InstallLock(path);
            }
            lock.unlock();
            return Busy(HolderOf(path));
        }
    }
    OwnHold(r, path).acquiring = true;
    lock.unlock();
    bool writable = false;
    Expected<int> fd = TakeLock(path, program, deadline, writable);
    lock.lock();
    Hold& h = OwnHold(r, path);
    h.acquiring = false;
    r.changed.notify_all();
    if (!fd)
        return std::move(fd).error();
    h.fd = *fd;
    h.depth = 1;
    h.writable = writable;
    ++r.generation;
    return InstallLock(path);
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        Release();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void InstallLock::Release() {
    if (path_.empty())
        return;
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    auto it = r.holds.find(path_);
    path_.clear();
    if (it == r.holds.end() || it->second.pid != ThisProcess() || it->second.depth == 0)
        return;  // a hold that a fork's parent took: not this process's to give up
    Hold& h = it->second;
    if (--h.depth > 0)
        return;
    // Removed while still locked, so that no installation keeps a stray file; a
    // run waiting on the old file sees it gone and takes the next one.
    if (h.writable)
        unlink(it->first.c_str());
    close(h.fd);
    h.fd = -1;
    ++r.generation;
}

bool InstallLock::HeldByThisProcess() {
    unsigned generation;
    return InstallLockHeldHere(generation);
}

bool InstallLockHeldHere(unsigned& generation) {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    generation = r.generation;
    const pid_t self = ThisProcess();
    for (const auto& [path, h] : r.holds) {
        if (h.pid == self && h.depth > 0)
            return true;
    }
    return false;
}

namespace testhooks {

void SetInstallLockWait(std::chrono::milliseconds wait) {
    g_waitMs = wait.count();
}

}  // namespace testhooks

}  // namespace platform
