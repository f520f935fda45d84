/*
 * Keeps the size, modification time and SHA-256 of installed files in a map backed by two files: a
 * record, written whole and closed by a count and a digest, and a journal that gains one
 * checksummed line per note. Open loads the record and replays the journal over it, so later notes
 * win. Note appends to the journal and then updates the map, Commit syncs the journal, and a fold
 * writes the map out as a new record before emptying the journal. One mutex guards all of this
 * state, and notes and commits are refused until Open has succeeded in reading both files.
 */
#include "repair/installrecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/atomicfile.h"
#include "platform/fileops.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/wholefile.h"
#include "trust/listtext.h"
#include "unzip/localname.h"

namespace repair {
namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kRecordHeader = "orv-installed 1\n";
// A record or journal larger than this is no record of ours (a path of 255 bytes
// encodes to at most 765; a million files stays well below it).
constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 30;
// The journal is folded into the record once it is this large, or half the record.
constexpr uint64_t kFoldFloor = 256 * 1024;

std::string Join(const std::string& dir, const char* name) {
    return dir.empty() || dir == "." ? std::string(name) : dir + "/" + name;
}

// The path comes last because ParseFileLine splits at the first three spaces and takes all that
// remains as the path.
std::string Line(const RecordedFile& f) {
    return std::to_string(f.size) + " " + std::to_string(f.mtimeNs) + " " + trust::ToHex(f.sha256) +
           " " + trust::PercentEncode(f.path);
}

// Accepts only the one spelling std::to_string gives: "0" and "70" pass, while "", "07", "7x" and
// a value too large for T are refused.
template <class T>
bool Number(std::string_view text, T& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "SIZE MTIME_NS SHA256 PATH".
std::optional<RecordedFile> ParseFileLine(std::string_view line) {
    RecordedFile f;
    std::string_view field[3];
    for (auto& part : field) {
        const size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        part = line.substr(0, space);
        line.remove_prefix(space + 1);
    }
    auto path = trust::PercentDecode(line);
    auto sha = trust::DigestFromHex(field[2]);
    // The sign is taken off first so that Number's rule on leading zeros covers the digits: "-05"
    // is refused just as "05" is.
    bool negative = !field[1].empty() && field[1][0] == '-';
    if (negative)
        field[1].remove_prefix(1);
    if (!Number(field[0], f.size) || !Number(field[1], f.mtimeNs) || !sha || !path || path->empty())
        return std::nullopt;
    if (negative)
        f.mtimeNs = -f.mtimeNs;
    f.sha256 = *sha;
    f.path = std::move(*path);
    return f;
}

uint32_t Crc(std::string_view bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The checksum covers the text from "f " up to, but not including, the newline. It is always eight
// hex digits, which lets ApplyJournal find the body at offset 9.
std::string JournalLine(const RecordedFile& f) {
    const std::string body = "f " + Line(f);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", Crc(body));
    return std::string(crc) + " " + body + "\n";
}

// Reads a whole file of ours; a missing one reads as empty.
platform::Expected<std::string> ReadAll(const std::string& path, bool& missing) {
    auto bytes = platform::ReadWholeFile(path, kMaxRecordBytes);
    // Only ENOENT counts as missing; any other error goes back to the caller, so an unreadable
    // file isn't mistaken for a new install.
    missing = !bytes && bytes.error().code() == ENOENT;
    if (missing)
        return std::string();
    return bytes;
}

}  // namespace

// Widened to 64 bits before multiplying. For example, 2 seconds and 5 nanoseconds give 2000000005.
int64_t MtimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The methods here take no lock themselves: the InstallRecord method that calls them must already
// hold `mu`, which is not recursive.
struct InstallRecord::State {
    mutable std::mutex mu;
    std::string recordPath;
    std::string journalPath;
    std::unordered_map<std::string, RecordedFile> files;  // by TargetKey
    int journalFd = -1;  // -1 while no journal exists: it is made by the first note
    bool isOpen = false;
    // Length of the journal's good lines. Append cuts back to it after a failed write, and zero
    // means there is nothing to sync or fold.
    uint64_t journalBytes = 0;
    uint64_t recordBytes = 0;
    bool damaged = false;

    ~State() {
        if (journalFd >= 0)
            platform::Ops().Close(journalFd);
    }

    void Set(RecordedFile f) {
        // The key is made before `f` is moved from. An entry with the same key is replaced, which
        // is how a later journal line overrides the record.
        std::string key = unzip::TargetKey(f.path);
        files[std::move(key)] = std::move(f);
    }

    // The record's lines; false when it is not a whole record.
    bool ParseRecord(std::string_view bytes) {
        if (bytes.substr(0, kRecordHeader.size()) != kRecordHeader || bytes.empty() ||
            bytes.back() != '\n')
            return false;
        // The newline before "end" belongs to the body. In a record of no files it is the header's
        // own: the header is 16 bytes, so the match is at 15 and the body is bytes 0 to 15, the
        // header alone.
        const size_t endAt = bytes.rfind("\nend ", bytes.size() - 2);
        if (endAt == std::string_view::npos)
            return false;
        const std::string_view body = bytes.substr(0, endAt + 1);
        std::string_view end = bytes.substr(endAt + 5);
        end.remove_suffix(1);
        const size_t space = end.find(' ');
        size_t count = 0;
        // FoldLocked hashes the same span, header and file lines without the end line, so the two
        // must change together.
        auto sha = trust::HashBytes(body);
        if (space == std::string_view::npos || !Number(end.substr(0, space), count) || !sha ||
            trust::ToHex(*sha) != end.substr(space + 1))
            return false;
        // Lines are gathered apart and enter the map only once all of them parse and the count
        // agrees, so a refused record adds nothing.
        std::vector<RecordedFile> lines;
        std::string_view rest = body.substr(kRecordHeader.size());
        while (!rest.empty()) {
            // Always found, because the body ends with a newline.
            const size_t lf = rest.find('\n');
            auto f = ParseFileLine(rest.substr(0, lf));
            if (!f)
                return false;
            lines.push_back(std::move(*f));
            rest.remove_prefix(lf + 1);
        }
        if (lines.size() != count)
            return false;
        for (RecordedFile& f : lines)
            Set(std::move(f));
        return true;
    }

    // Applies the journal's good lines; returns the length they take.
    size_t ApplyJournal(std::string_view bytes) {
        // Stops at the first line that is incomplete, fails its checksum or doesn't parse, and
        // ignores everything after it. With three lines of 100 bytes and the second one bad, it
        // returns 100.
        size_t good = 0;
        while (good < bytes.size()) {
            const size_t lf = bytes.find('\n', good);
            if (lf == std::string_view::npos)
                break;
            const std::string_view line = bytes.substr(good, lf - good);
            unsigned crc = 0;
            // Eleven is the least a line needs: eight hex digits, a space and "f ". Testing the
            // length first keeps the fixed offsets below in range.
            if (line.size() < 11 || line[8] != ' ' ||
                std::from_chars(line.data(), line.data() + 8, crc, 16).ptr != line.data() + 8 ||
                Crc(line.substr(9)) != crc || line.substr(9, 2) != "f ")
                break;
            auto f = ParseFileLine(line.substr(11));
            if (!f)
                break;
            Set(std::move(*f));
            good = lf + 1;
        }
        return good;
    }

    platform::Status Append(const std::string& line) {
        if (journalFd < 0) {
            journalFd = platform::Ops().Open(
                journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (journalFd < 0)
                return platform::Error::FromErrno(errno, "opening " + journalPath);
        }
        // O_APPEND puts each write at the current end of the file, so after the cut the next line
        // starts where the torn one did.
        if (platform::Status written = platform::WriteAll(journalFd, line, journalPath); !written) {
            // A partial line would hide every later one: take it back.
            if (ftruncate(journalFd, static_cast<off_t>(journalBytes)) != 0)
                platform::Log("journal %s: a torn line stays", journalPath.c_str());
            return written;
        }
        journalBytes += line.size();
        return {};
    }

    platform::Status FoldLocked() {
        std::vector<const RecordedFile*> sorted;
        sorted.reserve(files.size());
        for (const auto& [key, f] : files)
            sorted.push_back(&f);
        // The map has no fixed order; sorting by path makes the same entries give the same bytes.
        std::sort(sorted.begin(), sorted.end(),
                  [](const RecordedFile* a, const RecordedFile* b) { return a->path < b->path; });
        std::string bytes(kRecordHeader);
        bytes.reserve(files.size() * 120 + 128);
        for (const RecordedFile* f : sorted)
            bytes += Line(*f) + "\n";
        auto sha = trust::HashBytes(bytes);
        if (!sha)
            return std::move(sha).error();
        bytes += "end " + std::to_string(sorted.size()) + " " + trust::ToHex(*sha) + "\n";

        platform::AtomicFile out;
        // The new record must be committed before the journal is emptied. In the other order, a
        // crash in between would lose the notes that only the journal held.
        if (!out.Open(recordPath) || !out.Write(bytes) || !out.Commit(true))
            return out.error();
        recordBytes = bytes.size();
        // The record now holds every line of the journal, so it may go; a crash
        // before this replays lines the record already holds.
        if (journalBytes > 0) {
            if (ftruncate(journalFd, 0) != 0 || platform::Ops().Fsync(journalFd) != 0)
                return platform::Error::FromErrno(errno, "emptying " + journalPath);
            journalBytes = 0;
        }
        return {};
    }
};

InstallRecord::InstallRecord() : state_(std::make_unique<State>()) {}
InstallRecord::~InstallRecord() = default;

platform::Status InstallRecord::Open(const std::string& dir, bool fold) {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    s.recordPath = platform::ResolveName(Join(dir, kRecordFileName));
    s.journalPath = platform::ResolveName(Join(dir, kJournalFileName));
    s.files.clear();
    s.damaged = false;

    bool missing = false;
    auto record = ReadAll(s.recordPath, missing);
    // Bad data is treated as damage and the record starts empty, but any other read error stops
    // here, so a passing I/O failure doesn't lead to a fold that overwrites a good record.
    if (!record && record.error().kind() != Kind::kBadData)
        return std::move(record).error();
    if (!record || (!missing && !s.ParseRecord(*record))) {
        platform::Log("%s is damaged; it is rebuilt as files are checked", s.recordPath.c_str());
        s.files.clear();
        s.damaged = true;
    }
    s.recordBytes = record ? record->size() : 0;

    auto journal = ReadAll(s.journalPath, missing);
    if (!journal)
        return std::move(journal).error();
    // Replayed even when the record was damaged, so notes made since the last fold survive it.
    const size_t good = s.ApplyJournal(*journal);

    // Lets Open be called again on the same object without leaking the earlier descriptor.
    if (s.journalFd >= 0)
        platform::Ops().Close(s.journalFd);
    s.journalFd = -1;
    s.isOpen = true;
    // A run that notes nothing (one refused before any file lands) leaves no
    // journal behind.
    if (!missing) {
        s.journalFd = platform::Ops().Open(s.journalPath.c_str(),
                                           O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (s.journalFd < 0)
            return platform::Error::FromErrno(errno, "opening " + s.journalPath);
    }
    // A line appended after torn bytes would never be reached by a replay, so the tail goes before
    // anything is added. Leftover bytes mean the journal exists, so the descriptor is open here.
    if (good < journal->size()) {
        platform::Log("%s: %zu bytes of a torn end cut off", s.journalPath.c_str(),
                      journal->size() - good);
        if (ftruncate(s.journalFd, static_cast<off_t>(good)) != 0)
            return platform::Error::FromErrno(errno, "cutting " + s.journalPath);
    }
    s.journalBytes = good;
    // A damaged record is rewritten even with an empty journal, so the next Open finds a whole
    // one.
    if (fold && (good > 0 || s.damaged))
        return s.FoldLocked();
    return {};
}

platform::Status InstallRecord::Note(const std::string& path, uint64_t size, int64_t mtimeNs,
                                     const trust::Digest& sha256) {
    if (path.empty())
        return platform::Error(Kind::kBadData, "an empty path");
    RecordedFile f{path, size, mtimeNs, sha256};
    const std::string line = JournalLine(f);
    std::lock_guard lock(state_->mu);
    if (!state_->isOpen)
        return platform::Error(Kind::kIo, "the record is not open");
    // The journal comes first: if the write fails, the map keeps its old entry and Find doesn't
    // report what was never written. The line isn't synced until Commit.
    if (auto written = state_->Append(line); !written)
        return written;
    state_->Set(std::move(f));
    return {};
}

// Size and time are read now, but the digest is the caller's word and is not checked against the
// file, so call this once the contents are final.
platform::Status InstallRecord::NoteFile(const std::string& path, const trust::Digest& sha256) {
    struct stat st;
    std::string resolved;
    if (const int err = platform::StatName(path, st, &resolved); err != 0)
        return platform::Error::FromErrno(err, "reading the size of " + resolved);
    return Note(path, static_cast<uint64_t>(st.st_size), MtimeNs(st), sha256);
}

platform::Status InstallRecord::Commit() {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (!s.isOpen)
        return platform::Error(Kind::kIo, "the record is not open");
    // Also guards the sync below: a journal with bytes in it has an open descriptor.
    if (s.journalBytes == 0)
        return {};
    if (platform::Ops().Fsync(s.journalFd) != 0)
        return platform::Error::FromErrno(errno, "syncing " + s.journalPath);
    // A record of 1,000,000 bytes folds once the journal reaches 500,000; one of 100,000 waits for
    // the floor of 262,144. The sync comes first, so the notes are durable even if the fold fails.
    if (s.journalBytes >= std::max(kFoldFloor, s.recordBytes / 2))
        return s.FoldLocked();
    return {};
}

// Rewrites the record whatever the journal's size, even when nothing was noted.
platform::Status InstallRecord::Fold() {
    std::lock_guard lock(state_->mu);
    if (!state_->isOpen)
        return platform::Error(Kind::kIo, "the record is not open");
    return state_->FoldLocked();
}

std::optional<RecordedFile> InstallRecord::Find(std::string_view path) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->files.find(unzip::TargetKey(path));
    if (it == state_->files.end())
        return std::nullopt;
    // A copy, so the result stays valid after the lock is released and other threads add notes.
    return it->second;
}

std::vector<RecordedFile> InstallRecord::Files() const {
    std::vector<RecordedFile> out;
    {
        std::lock_guard lock(state_->mu);
        out.reserve(state_->files.size());
        for (const auto& [key, f] : state_->files)
            out.push_back(f);
    }
    // Sorted after the lock is released, since `out` holds copies; this keeps the time other
    // callers wait short.
    std::sort(out.begin(), out.end(),
              [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
    return out;
}

size_t InstallRecord::size() const {
    std::lock_guard lock(state_->mu);
    return state_->files.size();
}

// Tells what the last Open found; a fold that writes a new record does not clear it.
bool InstallRecord::damaged() const {
    std::lock_guard lock(state_->mu);
    return state_->damaged;
}

}  // namespace repair
