// Names of temporary files, and the removal of those that runs which have ended
// left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/beneath.h"
#include "platform/fsinternal.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr char kSuffix[] = ".orv-part";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;

std::atomic<unsigned long long> g_sequence{0};

// The process id in a temporary's name, or 0 for a name without one (an older
// launcher's, which kept one fixed name per target).
pid_t WriterOf(const std::string& name) {
    const std::string stem = name.substr(0, name.size() - kSuffixLen);
    const size_t dot = stem.rfind('.');
    if (dot == std::string::npos)
        return 0;
    const std::string tag = stem.substr(dot + 1);
    const size_t dash = tag.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == tag.size() ||
        tag.find_first_not_of("0123456789-") != std::string::npos ||
        tag.find('-', dash + 1) != std::string::npos || dash > 9)
        return 0;
    return static_cast<pid_t>(std::stol(tag.substr(0, dash)));
}

bool Alive(pid_t pid) {
    return pid == ThisProcess() || kill(pid, 0) == 0 || errno == EPERM;
}

void ClearStaleTemporaries(const std::string& dir) {
    // Held open, the folder cannot be swapped for a link to elsewhere meanwhile.
    const int fd = OpenBeneath(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0)
            close(fd);
        return;  // not there yet (or not ours to clear)
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= kSuffixLen + 1 || name[0] != '.' ||
            name.compare(name.size() - kSuffixLen, kSuffixLen, kSuffix) != 0)
            continue;
        const pid_t writer = WriterOf(name);
        // A live writer may be a run that does not hold the lock (one started by
        // hand, an older launcher): its file is never touched.
        if (writer > 0 && Alive(writer))
            continue;
        unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
}

struct Swept {
    std::mutex mu;
    unsigned generation = 0;
    std::set<std::pair<dev_t, ino_t>> dirs;  // by identity: one directory has many names
    std::set<std::string> names;             // the names they were swept under
};

}  // namespace

std::string NewTempName(const std::string& resolved_target) {
    const size_t slash = resolved_target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : resolved_target.substr(0, slash + 1);
    std::string base =
        slash == std::string::npos ? resolved_target : resolved_target.substr(slash + 1);
    const std::string tag =
        "." + std::to_string(ThisProcess()) + "-" + std::to_string(++g_sequence) + kSuffix;
    // The tag alone makes the name unique: a long name is cut to leave room for it.
    if (1 + base.size() + tag.size() > NAME_MAX)
        base.resize(NAME_MAX - 1 - tag.size());
    return dir + "." + base + tag;
}

void ClearStaleTemporariesOnce(const std::string& dir) {
    static auto* swept = new Swept;  // used until the very end of the process
    unsigned generation;
    if (!InstallLockHeldHere(generation))
        return;
    {
        // A name swept under this hold needs no look: every file written into the
        // folder since is this run's own.
        std::lock_guard lock(swept->mu);
        if (swept->generation != generation) {
            swept->generation = generation;
            swept->dirs.clear();
            swept->names.clear();
        }
        if (swept->names.count(dir))
            return;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return;  // not there yet: nothing to clear
    std::lock_guard lock(swept->mu);
    if (swept->generation != generation)
        return;  // the hold changed meanwhile: the next write looks again
    swept->names.insert(dir);
    if (swept->dirs.insert({st.st_dev, st.st_ino}).second)
        ClearStaleTemporaries(dir);
}

}  // namespace platform
