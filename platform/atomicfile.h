// Writing a file so that readers only ever see the old or the complete new content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/names.h"

namespace platform {

class DurableBatch;

// The bytes go to a temporary file beside the target, which replaces the target by
// rename() on Commit(). Destroying an uncommitted AtomicFile removes the temporary.
// Every temporary has a name of its own (".NAME.PID-N.orv-part"), so that two runs
// writing one target never share one; those of killed runs are removed by the next
// run that holds the installation lock, when it first writes into their directory.
// After a call has failed, error() says why; nothing more is written.
class AtomicFile {
  public:
    enum Mode { kBinary, kText };  // kText writes "\n" as CR LF

    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // `name` is resolved case-insensitively; the temporary is created beside it.
    bool Open(std::string_view name, Mode mode = kBinary);
    // The same for a name looked up already (`where`), so that it is not looked up
    // again.
    bool Open(const Located& where, Mode mode = kBinary);
    bool Write(const void* data, size_t size);
    bool Write(std::string_view text) { return Write(text.data(), text.size()); }
    bool Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Hands the file, once committed without its own sync, to `batch`, which makes
    // it durable later; until then write-back starts every few megabytes so that
    // little is left to wait for. Stays in force across Open.
    void SyncWith(DurableBatch* batch) { batch_ = batch; }
    // Flushes, optionally syncs to disk, and renames over the target. False on any
    // earlier or present failure; the target is then untouched, except when only
    // the sync of its directory after the rename failed: the new content is then in
    // place but may not survive a power cut. Without `durable` the file goes to the
    // SyncWith batch, if any.
    bool Commit(bool durable = true);
    void Discard();

    bool is_open() const { return fd_ >= 0; }
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }
    // Why the last failed call failed (what was being done, on which file).
    const Error& error() const { return error_; }

    // A fresh temporary name beside `resolved_target` (each call gives another).
    static std::string TempNameFor(const std::string& resolved_target);

  private:
    bool FlushBuffer();
    bool Fail(Error error);
    bool FailErrno(int err, const char* doing);

    int fd_ = -1;
    bool failed_ = false;
    DurableBatch* batch_ = nullptr;
    long long written_ = 0;    // bytes handed to the kernel
    long long writeBack_ = 0;  // write-back has been started up to here
    Mode mode_ = kBinary;
    std::string target_;
    std::string temp_;
    std::string buf_;
    Error error_;
};

}  // namespace platform
