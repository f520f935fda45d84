#include "platform/fsinternal.h"

#include "platform/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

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

}  // namespace

int CachedFindNoCase(const std::string& dir, std::string_view comp, std::string& found) {
    static ListingCache* cache = new ListingCache;  // used until the very end of the process
    return cache->Find(dir, comp, found);
}

}  // namespace platform
