// Making many replaced files durable at once.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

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
    // on disk; false if any sync failed, and error() then names the first file or
    // directory that could not be synced.
    bool Flush();
    const Error& error() const { return error_; }

    struct State;

  private:
    std::unique_ptr<State> state_;
    Error error_;
};

}  // namespace platform
