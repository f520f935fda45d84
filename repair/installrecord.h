// The record of what the launcher installed: each file's path, size, modification
// time and SHA-256, so that a quick check at every start hashes only what changed
// and a file no published list names can still be checked.
//
// Two files in the installation directory:
//
//   .orv-installed          the record, replaced whole (atomically, synced):
//       orv-installed 1
//       SIZE MTIME_NS SHA256 PATH         one line a file, sorted by path
//       end COUNT SHA256                  the hash of every byte before this line
//
//   .orv-installed.journal  what landed since, one line each, appended:
//       CRC32 f SIZE MTIME_NS SHA256 PATH
//
// Lines end with LF; PATH is relative to the installation directory and
// percent-encoded as in the signed list; MTIME_NS is nanoseconds since 1970;
// CRC32 is 8 lowercase hex digits over the rest of the line (after its space,
// before the LF), so that each line checks itself. A journal line that fails its
// check ends the journal: it is the torn end of a run that was killed, and it is
// cut off before anything new is appended. Notes are idempotent, so a journal
// replayed over a record that already holds it changes nothing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "trust/sha256.h"

namespace repair {

constexpr char kRecordFileName[] = ".orv-installed";
constexpr char kJournalFileName[] = ".orv-installed.journal";

struct RecordedFile {
    std::string path;  // relative to the installation directory, '/' between directories
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    trust::Digest sha256{};
};

// Modification time of a stat result in nanoseconds, as the record keeps it.
int64_t MtimeNs(const struct stat& st);

class InstallRecord {
  public:
    InstallRecord();
    ~InstallRecord();
    InstallRecord(const InstallRecord&) = delete;
    InstallRecord& operator=(const InstallRecord&) = delete;

    // Reads the record of the installation in `dir` and applies its journal; a torn
    // journal end is cut off. A missing record is an empty one; a damaged one is
    // logged and taken as empty (the record is rebuilt as files land or are
    // checked). With `fold` a journal that held anything is folded into the record
    // at once (the start of a run). The caller holds the installation lock.
    platform::Status Open(const std::string& dir = ".", bool fold = true);

    // After a file or an archive's entry has been renamed into place. Appends one
    // journal line, unsynced. Thread-safe. `path` is matched without regard to
    // ASCII case, as the installation's names are.
    platform::Status Note(const std::string& path, uint64_t size, int64_t mtimeNs,
                          const trust::Digest& sha256);
    // Note with the size and time the file has now (`path` relative to the
    // installation directory).
    platform::Status NoteFile(const std::string& path, const trust::Digest& sha256);

    // When a version is recorded: every note so far is made durable, and the
    // journal is folded into the record once it has grown to half the record's size.
    platform::Status Commit();
    // Writes the record whole and empties the journal.
    platform::Status Fold();

    // The entry for `path` (any ASCII case), or nullopt. Thread-safe.
    std::optional<RecordedFile> Find(std::string_view path) const;
    // Every entry, sorted by path.
    std::vector<RecordedFile> Files() const;
    size_t size() const;
    // The record could not be read as written when it was opened (logged); it
    // started empty.
    bool damaged() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace repair
