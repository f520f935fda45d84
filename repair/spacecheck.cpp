#include "repair/spacecheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "platform/names.h"
#include "repair/filecheck.h"
#include "unzip/localname.h"

namespace repair {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The record, its journal and the kept parts' notes.
constexpr uint64_t kReserve = 4 * kMiB;

uint64_t Blocks(uint64_t bytes, uint64_t block) {
    if (block <= 1)
        return bytes;
    return (bytes + block - 1) / block * block;
}

uint64_t WithMargin(uint64_t bytes) {
    return bytes + bytes / 10;
}

// "1,234" for people.
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// "1.2 GB" or "300 MB", rounded up or down; 1 GB is 1024 MB, as elsewhere.
std::string Figure(uint64_t bytes, bool up) {
    constexpr uint64_t kGiB = 1024 * kMiB;
    char text[64];
    if (bytes >= kGiB) {
        const uint64_t tenths = up ? (bytes * 10 + kGiB - 1) / kGiB : bytes * 10 / kGiB;
        std::snprintf(text, sizeof text, "%s.%llu GB", Grouped(tenths / 10).c_str(),
                      static_cast<unsigned long long>(tenths % 10));
    } else {
        const uint64_t mb = up ? (bytes + kMiB - 1) / kMiB : bytes / kMiB;
        std::snprintf(text, sizeof text, "%s MB", Grouped(mb).c_str());
    }
    return text;
}

}  // namespace

std::string SpaceNeed::Message() const {
    // Needed rounded up and free rounded down, so that the two never read the same
    // when it is too little.
    return "Not enough disk space.\nNeeded: " + Figure(needed, true) +
           ", free: " + Figure(free, false);
}

std::vector<SpaceItem> SpaceItemsOf(const trust::SignedList& list,
                                    const std::vector<std::string>& names) {
    std::vector<SpaceItem> items;
    for (const std::string& name : names) {
        const trust::ListedFile* file = list.FindFile(name);
        if (!file)
            continue;
        SpaceItem item;
        item.path = InstalledPathOf(name);
        item.download = file->size;
        item.archive = unzip::IsArchiveName(name);
        for (const trust::ListedEntry& e : file->entries)
            item.entries.emplace_back(e.path, e.size);
        items.push_back(std::move(item));
    }
    return items;
}

uint64_t SpaceNeeded(const std::vector<SpaceItem>& items, uint64_t block,
                     const std::function<uint64_t(const std::string& path)>& currentSize) {
    // The run played through in order, with what each step adds to or frees on the
    // disk: `used` is the change since the start, `peak` its highest point.
    std::unordered_map<std::string, uint64_t> sizes;  // target key -> what it holds
    int64_t used = 0;
    int64_t peak = 0;
    auto grow = [&](uint64_t bytes) {
        used += static_cast<int64_t>(bytes);
        peak = std::max(peak, used);
    };
    // A file written beside the one it replaces, then renamed over it.
    auto replace = [&](const std::string& path, uint64_t size, uint64_t besides) {
        auto [it, fresh] = sizes.try_emplace(unzip::TargetKey(path), 0);
        if (fresh)
            it->second = Blocks(currentSize(path), block);
        grow(size);
        peak = std::max(peak, used + static_cast<int64_t>(besides));
        used -= static_cast<int64_t>(it->second);
        it->second = size;
    };
    for (const SpaceItem& item : items) {
        if (item.deltaPatch || item.deltaRebuilt)
            peak = std::max(peak, used + static_cast<int64_t>(Blocks(item.deltaPatch, block) +
                                                              Blocks(item.deltaRebuilt, block)));
        const uint64_t download =
            Blocks(item.listed ? item.download : WithMargin(item.download), block);
        // A kept part is on the disk already and becomes the download.
        const uint64_t kept = std::min(download, Blocks(item.kept, block));
        if (!item.archive) {
            used -= static_cast<int64_t>(kept);
            replace(item.path, download, 0);
            continue;
        }
        grow(download - kept);
        if (!item.listed) {
            grow(download);  // entries of unknown names and sizes
        } else {
            // Two entries are unpacked at a time: beside each, the largest other one.
            uint64_t first = 0, second = 0;
            for (const auto& [path, size] : item.entries) {
                const uint64_t b = Blocks(size, block);
                second = std::max(second, std::min(first, b));
                first = std::max(first, b);
            }
            for (const auto& [path, size] : item.entries) {
                const uint64_t b = Blocks(size, block);
                replace(path, b, b == first ? second : first);
            }
        }
        used -= static_cast<int64_t>(download);  // the archive goes once unpacked
    }
    return static_cast<uint64_t>(std::max<int64_t>(peak, 0)) + kReserve;
}

platform::Expected<std::pair<uint64_t, uint64_t>> FreeSpace(const std::string& dir) {
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0)
        return platform::Error::FromErrno(errno, "reading the free space of " + dir);
    const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    return std::make_pair(static_cast<uint64_t>(fs.f_bavail) * unit,
                          static_cast<uint64_t>(fs.f_bsize));
}

platform::Expected<SpaceNeed> MeasureSpace(const std::vector<SpaceItem>& items,
                                           const std::string& dir) {
    auto fs = FreeSpace(dir);
    if (!fs)
        return std::move(fs).error();
    const std::string base = dir.empty() ? "." : dir;
    // Every path looked up at once: a run of many new files costs a listing of
    // their folders, not a lookup each.
    std::vector<std::string> paths;
    for (const SpaceItem& item : items) {
        paths.push_back(item.path);
        for (const auto& [path, size] : item.entries)
            paths.push_back(path);
    }
    const auto found = platform::StatNames(paths, base);
    std::unordered_map<std::string, uint64_t> sizes;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (found[i] && S_ISREG(found[i]->st_mode))
            sizes.emplace(paths[i], static_cast<uint64_t>(found[i]->st_size));
    }
    auto current = [&](const std::string& path) -> uint64_t {
        auto it = sizes.find(path);
        return it == sizes.end() ? 0 : it->second;
    };
    SpaceNeed need;
    need.free = fs->first;
    need.needed = SpaceNeeded(items, fs->second, current);
    return need;
}

platform::Status CheckSpace(const std::vector<SpaceItem>& items, const std::string& dir) {
    auto need = MeasureSpace(items, dir);
    if (!need)
        return std::move(need).error();
    if (!need->enough())
        return platform::Error(platform::Error::Kind::kNoSpace, need->Message());
    return {};
}

}  // namespace repair
