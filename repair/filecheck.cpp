/*
 * Judges whether a file on disk has the size and SHA-256 wanted of it, with the cheap tests first:
 * the name lookup, the file type, the size, the install record's word, and a hash of the contents
 * last. The first test that fails settles the fault. AlreadyInPlace runs this check over what a
 * patch file installs and notes fresh hashes that match in the record, so a later quick check can
 * compare size and time instead of reading the file again.
 */
#include "repair/filecheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/names.h"
#include "unzip/localname.h"

namespace repair {
namespace {

std::string SizeText(uint64_t found, uint64_t wanted) {
    return std::to_string(found) + " bytes instead of " + std::to_string(wanted);
}

// Both size and time must match the entry, since an edit can keep the size and change only the
// time.
bool Unrecorded(const std::optional<RecordedFile>& recorded, const FileState& found) {
    return !recorded || recorded->size != found.size || recorded->mtimeNs != found.mtimeNs;
}

}  // namespace

const char* FaultText(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return "sound";
        case Fault::kMissing:
            return "missing";
        case Fault::kNotAFile:
            return "not a file";
        case Fault::kWrongSize:
            return "wrong size";
        case Fault::kChangedContent:
            return "changed content";
        case Fault::kUnreadable:
            return "unreadable";
    }
    return "?";
}

std::string InstalledPathOf(const std::string& serverName) {
    std::string path = serverName;
    UnderscoreToSlash(path.data());
    return path;
}

FileState CheckFile(const std::string& path, uint64_t size, const trust::Digest& sha256,
                    const std::optional<RecordedFile>& recorded, const CheckOptions& options) {
    FileState out;
    std::string& resolved = out.where.path;
    struct stat st;
    if (const int err = platform::StatName(path, st, &resolved); err != 0) {
        errno = err;
        // A file where a directory above it should be reads as ENOTDIR: the file is
        // missing all the same.
        if (errno == ENOENT || errno == ENOTDIR) {
            out.fault = Fault::kMissing;
        } else {
            out.fault = Fault::kUnreadable;
            out.detail = std::strerror(errno);
        }
        return out;
    }
    out.where.exists = true;
    out.where.mode = st.st_mode;
    if (!S_ISREG(st.st_mode)) {
        out.fault = Fault::kNotAFile;
        out.detail = S_ISDIR(st.st_mode)                          ? "a directory"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "a socket";
        return out;
    }
    out.size = static_cast<uint64_t>(st.st_size);
    // Taken before the contents are read: if a write during the hash moves the time, the value
    // noted later no longer matches the file, and the next quick check hashes it again.
    out.mtimeNs = MtimeNs(st);
    if (out.size != size) {
        out.fault = Fault::kWrongSize;
        out.detail = SizeText(out.size, size);
        return out;
    }
    if (options.depth == Depth::kQuick) {
        // Nothing is read on this path: the recorded digest stands in for the contents, so
        // `hashed` stays false and AlreadyInPlace has nothing new to note.
        if (!Unrecorded(recorded, out)) {
            // The record vouches for what the file holds.
            if (recorded->sha256 != sha256)
                out.fault = Fault::kChangedContent;
            return out;
        }
        // Only a file with no entry can pass on its size here. One whose entry no longer matches
        // goes on to the hash, whatever `hashUnrecorded` says.
        if (!recorded && !options.hashUnrecorded)
            return out;
    }
    auto hash = trust::HashFile(resolved);
    if (!hash) {
        const platform::Error& why = hash.error();
        // The lookup found the file, so ENOENT at this point means it went away before it could be
        // read.
        out.fault = why.code() == ENOENT ? Fault::kMissing : Fault::kUnreadable;
        out.detail = why.cause();
        return out;
    }
    out.hashed = true;
    out.sha256 = hash->sha256;
    // It may have changed since it was looked at: judge what was read.
    if (hash->size != size) {
        out.fault = Fault::kWrongSize;
        out.detail = SizeText(hash->size, size);
    } else if (hash->sha256 != sha256) {
        out.fault = Fault::kChangedContent;
    }
    return out;
}

bool AlreadyInPlace(const trust::ListedFile& file, InstallRecord* record,
                    platform::Located* where) {
    struct Want {
        std::string path;
        uint64_t size;
        const trust::Digest* sha256;
    };
    std::vector<Want> wants;
    const bool archive = unzip::IsArchiveName(file.name);
    if (archive) {
        for (const trust::ListedEntry& e : file.entries)
            wants.push_back({e.path, e.size, &e.sha256});
    } else {
        wants.push_back({InstalledPathOf(file.name), file.size, &file.sha256});
    }
    if (wants.empty())
        return false;
    CheckOptions options;
    options.hashUnrecorded = true;
    for (const Want& w : wants) {
        std::optional<RecordedFile> recorded;
        if (record)
            recorded = record->Find(w.path);
        const FileState found = CheckFile(w.path, w.size, *w.sha256, recorded, options);
        // Set before the fault is looked at, so the caller gets the lookup even when the file is
        // missing or wrong.
        if (where && !archive)
            *where = found.where;
        // The first fault ends the check, but entries already noted stay in the record, as each
        // was judged by itself.
        if (found.fault != Fault::kNone)
            return false;
        // A failed note only costs a hash next time.
        if (record && found.hashed)
            (void)record->Note(w.path, found.size, found.mtimeNs, found.sha256);
    }
    return true;
}

}  // namespace repair
