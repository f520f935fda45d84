// Many names of the installation looked up at once: one listing of each folder
// they are in, instead of a lookup (and, for a missing name, a listing) each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fsinternal.h"
#include "platform/names.h"

namespace platform {
namespace {

// The folder part and the last component of a name that can be looked up by a
// listing of the folder; false for one that needs the lookup of its own ("..",
// "." or an empty last component, an absolute name).
bool Split(const std::string& name, std::string& dir, std::string& leaf) {
    if (name.empty() || name.front() == '/' || name.back() == '/')
        return false;
    const size_t slash = name.rfind('/');
    dir = slash == std::string::npos ? std::string() : name.substr(0, slash);
    leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf == "." || leaf == ".." || leaf.empty())
        return false;
    for (size_t pos = 0; pos <= dir.size() && !dir.empty();) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos)
            end = dir.size();
        if (dir.compare(pos, end - pos, "..") == 0)
            return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

std::vector<std::optional<struct stat>> StatNames(const std::vector<std::string>& names,
                                                  std::string_view base) {
    std::vector<std::optional<struct stat>> out(names.size());
    // By folder, as installation names are compared: the names asked for there.
    struct Folder {
        std::string dir;                                              // as first written
        std::unordered_map<std::string, std::vector<size_t>> byLeaf;  // lower case
    };
    std::map<std::string, Folder> folders;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string dir, leaf;
        if (!Split(names[i], dir, leaf)) {
            struct stat st;
            if (StatName(names[i], st, nullptr, base) == 0)
                out[i] = st;
            continue;
        }
        Folder& f = folders[LowerAscii(dir)];
        if (f.byLeaf.empty())
            f.dir = dir;
        f.byLeaf[LowerAscii(leaf)].push_back(i);
    }
    for (auto& [key, f] : folders) {
        bool exists = true;
        const std::string path = f.dir.empty() ? std::string(base) : Resolve(f.dir, base, exists);
        if (!exists)
            continue;  // no such folder: nothing in it
        const int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = dfd < 0 ? nullptr : fdopendir(dfd);
        if (!d) {
            if (dfd >= 0)
                close(dfd);
            continue;
        }
        // The spelling each is found under: its own when there, else the smallest
        // of the others, as a lookup of it alone chooses.
        std::unordered_map<std::string, std::string> found;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const std::string lower = LowerAscii(name);
            if (!f.byLeaf.count(lower))
                continue;
            auto [it, fresh] = found.try_emplace(lower, name);
            if (!fresh && name < it->second)
                it->second = name;
        }
        for (auto& [lower, indices] : f.byLeaf) {
            auto spelled = found.find(lower);
            if (spelled == found.end())
                continue;
            for (size_t i : indices) {
                const std::string& asked = names[i];
                const std::string leaf = asked.substr(asked.rfind('/') + 1);
                struct stat st;
                // Its own spelling first, when the folder holds it too.
                if (fstatat(dirfd(d), leaf.c_str(), &st, 0) == 0 ||
                    (spelled->second != leaf &&
                     fstatat(dirfd(d), spelled->second.c_str(), &st, 0) == 0))
                    out[i] = st;
            }
        }
        closedir(d);
    }
    return out;
}

}  // namespace platform
