/*
 * Lists the files an archive would put in place, each with its size and SHA-256 digest, or returns
 * an error. ScanArchive walks the archive twice: PlanArchive goes over the names, maps them to
 * paths and lets the last entry for a target win, and only when CheckFileDirConflicts has passed
 * the plan is the content read. The second walk relies on the plan being in central directory
 * order. Reader exceptions end in ScanArchive, where Describe turns them into text.
 */
#include "update/archivescan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "unzip/unzipfile.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

constexpr uint32_t kReadBlock = 64 * 1024;

platform::Error ArchiveError(const std::string& cause) {
    return platform::Error(Kind::kArchive, cause);
}

// The path a mapped name stands for: empty and "." components dropped.
std::string Normalized(std::string_view name) {
    std::string out;
    size_t pos = 0;
    // The <= admits the empty part after a trailing slash; end + 1 then ends the loop. "a//./b/"
    // gives "a/b", while ".." is kept as it is.
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view comp = name.substr(pos, end - pos);
        if (!comp.empty() && comp != ".") {
            if (!out.empty())
                out += '/';
            out += comp;
        }
        pos = end + 1;
    }
    return out;
}

// The name under which the installation knows a target: ASCII case folded, empty
// and "." components dropped.
std::string TargetKey(std::string_view path) {
    return platform::LowerAscii(Normalized(path));
}

// The reader's failure as text.
std::string Describe(CException* e) {
    std::string why = "unreadable";
    if (e->IsKindOf(&CZipException::classCZipException)) {
        why = std::string("refused by the ZIP reader (") +
              ZipCauseName(static_cast<CZipException*>(e)->nCause) + ")";
    } else if (e->IsKindOf(&CFileException::classCFileException)) {
        const int err = static_cast<CFileException*>(e)->m_lOsError;
        why = std::string("reading failed: ") + (err ? std::strerror(err) : "unknown error");
    }
    // The catcher owns the exception, so it is released here, once everything needed has been
    // copied into why.
    e->Delete();
    return why;
}

// A name that is a file of the plan and also a directory above another file: the
// launcher could write only one of them.
platform::Status CheckFileDirConflicts(const std::vector<PlannedEntry>& plan) {
    std::unordered_set<std::string> files;
    // All files are collected first, since a file may come after the entry that uses its name as a
    // directory.
    for (const PlannedEntry& e : plan) {
        if (e.write)
            files.insert(TargetKey(e.path));
    }
    for (const PlannedEntry& e : plan) {
        if (!e.write)
            continue;
        const std::string key = TargetKey(e.path);
        // Tries each leading directory but not the whole key: "lib/x/y.dll" looks up "lib" and
        // "lib/x".
        for (size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            if (files.count(key.substr(0, slash)))
                return ArchiveError(key.substr(0, slash) +
                                    " is both a file and a directory in the archive")
                    .In(e.path);
        }
    }
    return {};
}

}  // namespace

bool IsArchiveName(std::string_view name) {
    return name.size() > 3 && platform::EqualsNoCase(name.substr(name.size() - 3), "zip");
}

platform::Expected<std::vector<PlannedEntry>> PlanArchive(CUnzipFile& zip) {
    std::vector<PlannedEntry> plan;
    std::unordered_map<std::string, size_t> lastOf;  // target key -> its entry in plan
    zip.GoFirstEntry();
    do {
        // The whole name, its length from the central header just read.
        const uint32_t length = zip.state.info.nNameLength;
        // One byte more than the name, so that GetEntryInfo has room for its NUL and does not cut
        // the name.
        std::string name(length + 1, '\0');
        zip.GetEntryInfo(nullptr, name.data(), static_cast<uint32_t>(name.size()));
        name.resize(length);
        PlannedEntry entry{zip.state.nEntryIndex, {}, false};
        if (name.find('\0') != std::string::npos)
            return ArchiveError("an entry name holds a NUL byte").In(std::string(name.c_str()));
        // Mapped before the checks below, so that they see the name in the form in which it is
        // used: "a_b\c" has become "a/b/c" by then.
        std::replace(name.begin(), name.end(), '_', '/');
        std::replace(name.begin(), name.end(), '\\', '/');
        if (!IsSafeRelativeName(name))
            return ArchiveError(
                       "the entry name is absolute, has a drive letter or a \"..\" component")
                .In(name);
        // Has to be read off before Normalized, which drops the trailing slash.
        const bool directory = !name.empty() && name.back() == '/';
        std::string path = Normalized(name);
        if (!name.empty() && !directory) {
            if (path.empty())
                return ArchiveError("the entry name names no file").In(name);
            entry.write = true;
            auto [at, fresh] = lastOf.try_emplace(TargetKey(path), plan.size());
            if (!fresh) {
                // The earlier entry stays in the plan but is no longer written. "A.txt" at 0 and
                // "a.txt" at 2 share a key, so plan[0] loses its flag and lastOf points to 2.
                plan[at->second].write = false;
                at->second = plan.size();
            }
        }
        entry.path = std::move(path);
        plan.push_back(std::move(entry));
    } while (zip.GoNextEntry());
    return plan;
}

platform::Expected<std::vector<ListedEntry>> ScanArchive(const std::string& path) {
    std::vector<ListedEntry> out;
    std::string current;  // the entry being read, for the reason of a failure
    try {
        CUnzipFile zip(path.c_str());
        if (!zip.bOpened)
            return platform::Error::FromErrno(errno, "opening " + path);
        auto plan = PlanArchive(zip);
        if (!plan)
            return std::move(plan).error();
        if (auto s = CheckFileDirConflicts(*plan); !s)
            return std::move(s).error();
        std::vector<char> block(kReadBlock);
        // PlanArchive left the archive on its last entry, so the walk starts again, with at
        // counting along from 0.
        zip.GoFirstEntry();
        uint32_t at = 0;
        for (const PlannedEntry& e : *plan) {
            while (at < e.index) {
                if (!zip.GoNextEntry())
                    return ArchiveError("the archive changed while it was read");
                ++at;
            }
            current = e.path;
            Sha256 hash;
            uint64_t size = 0;
            zip.OpenEntry();
            int got;
            do {
                // A short block marks the end. An entry of exactly 131072 bytes takes three reads,
                // of 65536, 65536 and 0.
                got = zip.ReadEntry(block.data(), kReadBlock);
                if (got > 0) {
                    hash.Update(block.data(), static_cast<size_t>(got));
                    size += static_cast<uint64_t>(got);
                }
            } while (got == static_cast<int>(kReadBlock));
            zip.CloseEntry();  // throws on a CRC-32 mismatch
            auto digest = hash.Final();
            if (!digest)
                return std::move(digest).error();
            // Entries that are not written have been read all the same, so a damaged one still
            // fails the whole scan.
            if (e.write)
                out.push_back({e.path, size, *digest});
        }
        // Cleared so that a failure while closing is not put down to the last entry.
        current.clear();
        zip.CloseArchive();
    } catch (CException* e) {
        return ArchiveError(Describe(e)).In(current);
    }
    return out;
}

}  // namespace trust
