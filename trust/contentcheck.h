// Checks bytes as they arrive against the size and SHA-256 a signed list gives for
// them, so that a download can be stopped the moment it runs past its listed size
// and refused before it is renamed into place or unpacked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "trust/sha256.h"

namespace trust {

class BackgroundHash;

// The SHA-256 of bytes as they stream in. Past a megabyte they are hashed on a
// thread of their own, so that a fast download is not held back by the hash (it is
// then limited by the line or the disk, not by SHA-256, whenever a core is free).
class StreamHash {
  public:
    // `expectedSize`: how many bytes will come, 0 when unknown (a small file is
    // then never handed to a thread it does not need).
    explicit StreamHash(uint64_t expectedSize = 0);
    ~StreamHash();
    StreamHash(const StreamHash&) = delete;
    StreamHash& operator=(const StreamHash&) = delete;

    void Add(const void* data, size_t size);
    // The digest of every byte added; waits for the thread.
    platform::Expected<Digest> Finish();
    // The same, and more may be added afterwards (a download's checkpoint).
    platform::Expected<Digest> SoFar();
    uint64_t received() const { return received_; }

  private:
    uint64_t expectedSize_;
    uint64_t received_ = 0;
    Sha256 hash_;  // only the background thread's while there is one
    std::unique_ptr<BackgroundHash> background_;
};

class ContentCheck {
  public:
    ContentCheck(uint64_t size, const Digest& sha256);

    // False, taking nothing, once the bytes would run past the listed size: the
    // transfer should stop there.
    bool Add(const void* data, size_t size);
    // The bytes so far are exactly the listed ones. The reason says what differs;
    // the caller adds which file it was.
    platform::Status Finish();

    uint64_t size() const { return size_; }
    uint64_t received() const { return hash_.received(); }
    bool overrun() const { return overrun_; }

  private:
    uint64_t size_;
    Digest sha256_;
    bool overrun_ = false;
    StreamHash hash_;
};

}  // namespace trust
