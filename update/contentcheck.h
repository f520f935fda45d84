// Checks bytes as they arrive against the size and SHA-256 a signed list gives for
// them, so that a download can be stopped the moment it runs past its listed size
// and refused before it is renamed into place or unpacked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "update/sha256.h"

namespace trust {

class BackgroundHash;

// Past a megabyte the bytes are hashed on a thread of their own, so that a fast
// download is not held back by the hash (it is then limited by the line or the
// disk, not by SHA-256, whenever a core is free).
class ContentCheck {
  public:
    ContentCheck(uint64_t size, const Digest& sha256);
    ~ContentCheck();
    ContentCheck(const ContentCheck&) = delete;
    ContentCheck& operator=(const ContentCheck&) = delete;

    // False, taking nothing, once the bytes would run past the listed size: the
    // transfer should stop there.
    bool Add(const void* data, size_t size);
    // The bytes so far are exactly the listed ones. The reason says what differs;
    // the caller adds which file it was.
    platform::Status Finish();

    uint64_t size() const { return size_; }
    uint64_t received() const { return received_; }
    bool overrun() const { return overrun_; }

  private:
    uint64_t size_;
    Digest sha256_;
    uint64_t received_ = 0;
    bool overrun_ = false;
    Sha256 hash_;  // only the background thread's while there is one
    std::unique_ptr<BackgroundHash> background_;
};

}  // namespace trust
