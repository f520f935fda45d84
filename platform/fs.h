// File-system services for everything that lives in the installation directory.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace platform {

class DurableBatch;

// Names in the installation match without regard to ASCII case; other bytes (a
// CP949 name's, say) match only themselves, whatever the user's locale.
std::string LowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Resolves a relative name against `base` one component at a time, matching each
// component without regard to ASCII case, as the game's original file system did.
// An existing component is used with its stored spelling; from the first component
// that exists in no spelling on, the rest is taken as written. Absolute names are
// returned unchanged. The result is `base`-relative when `base` is ".".
std::string ResolveName(std::string_view name, std::string_view base = ".");

// fopen() on the resolved name. Always binary underneath; text reading goes
// through TextGets so that CR LF and LF both end a line.
FILE* OpenFile(std::string_view name, const char* mode);

// fgets() with the text-mode view of line ends: a CR LF pair reads as one LF.
// Reads at most size - 1 bytes; returns nullptr at end of file with nothing read.
char* TextGets(char* buf, int size, FILE* f);

// Adds the owner's write permission; a missing file is not an error.
bool MakeWritable(std::string_view name);

// Creates every missing directory of a relative path (resolving case on the way).
bool MakeDirs(std::string_view dir);

// Writes a file so that readers only ever see the old or the complete new content:
// the bytes go to a temporary file beside the target, which replaces the target by
// rename() on Commit(). Destroying an uncommitted AtomicFile removes the temporary.
// A temporary left by a killed process has a fixed name and is reused next time.
class AtomicFile {
  public:
    enum Mode { kBinary, kText };  // kText writes "\n" as CR LF

    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // `name` is resolved case-insensitively; the temporary is created beside it.
    bool Open(std::string_view name, Mode mode = kBinary);
    bool Write(const void* data, size_t size);
    bool Write(std::string_view text) { return Write(text.data(), text.size()); }
    bool Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Hands the file, once committed without its own sync, to `batch`, which makes
    // it durable later; until then write-back starts every few megabytes so that
    // little is left to wait for. Stays in force across Open.
    void SyncWith(DurableBatch* batch) { batch_ = batch; }
    // Flushes, optionally syncs to disk, and renames over the target. False on any
    // earlier or present failure; the target is then untouched. Without `durable`
    // the file goes to the SyncWith batch, if any.
    bool Commit(bool durable = true);
    void Discard();

    bool is_open() const { return fd_ >= 0; }
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }

    // Name of the temporary that stands beside `resolved_target`.
    static std::string TempNameFor(const std::string& resolved_target);

  private:
    bool FlushBuffer();

    int fd_ = -1;
    bool failed_ = false;
    DurableBatch* batch_ = nullptr;
    long long written_ = 0;    // bytes handed to the kernel
    long long writeBack_ = 0;  // write-back has been started up to here
    Mode mode_ = kBinary;
    std::string target_;
    std::string temp_;
    std::string buf_;
};

// Makes a set of replaced files durable at once, and only those (unlike syncfs,
// which also waits for every other process's data on the file system). Files
// renamed into place without a sync of their own are handed over; a background
// thread starts their write-back in groups and syncs them many at a time. Flush()
// waits for all of them and then syncs every directory on their paths, so that the
// renames and any new directories hold too.
class DurableBatch {
  public:
    DurableBatch();
    ~DurableBatch();  // abandons what was not flushed; the files stay as they are
    DurableBatch(const DurableBatch&) = delete;
    DurableBatch& operator=(const DurableBatch&) = delete;

    // Takes over `fd`, open on the file now at `path` (relative to the current
    // directory or absolute), of which `unsynced` bytes have not been written back.
    void Add(int fd, const std::string& path, long long unsynced = 0);
    // Starts write-back of a range of a file that is still being written, on the
    // batch's thread (`fd` stays the caller's).
    void WriteBack(int fd, long long offset, long long length);
    // True once every file added since the last Flush and their directories are
    // on disk; false if any sync failed.
    bool Flush();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Test seam: makes every DurableBatch::Flush report a failed sync.
void SetSyncFailureForTest(bool fail);

// For benchmarks only: false makes every sync above a no-op, to measure what
// durability costs. Never for real installations.
void SetDurabilityForBenchmark(bool enabled);

// Test seam: makes AtomicFile::Commit fail (before the rename) once the given number
// of further bytes has been written in total; -1 turns it off.
void SetAtomicWriteFailureAfter(long long bytes);

}  // namespace platform
