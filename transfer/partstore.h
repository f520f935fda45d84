// Kept parts of downloads, so that a download cut off (a drop, a closed window, a
// killed process, a power cut) goes on from the bytes that are safely on disk.
//
// Parts live in the hidden folder ".orv-parts" of the installation, where the game
// never looks, two files each, named after the SHA-256 of the URL (32 hex digits):
//
//   KEY.part   the bytes received so far
//   KEY.meta   what they are, replaced whole (atomically, synced):
//       orv-part 1
//       url URL                   percent-encoded, as the signed list encodes names
//       size N | -                what the file should be, when known
//       sha256 HEX | -
//       etag TAG | -              a strong ETag only
//       last-modified DATE | -
//       length N                  bytes of KEY.part that were synced before this was written
//       kept-sha256 HEX | -       their SHA-256, when no expected SHA-256 vouches for them
//                                 (records without this line are read as "-")
//
// The part is synced before its length is recorded, so the recorded length is
// always safe; anything beyond it (written after the last record, when the run
// ended) is cut off when the part is opened again. Kept bytes without an expected
// SHA-256 are hashed again when they are opened, and start over when they are no
// longer the recorded ones (a bad sector, a torn write). A resumed download must ask
// with If-Range and the validator, so that a file that changed on the server
// comes whole (200) instead of being spliced onto the old bytes; the whole part is
// checked against its size and SHA-256 before it is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "trust/sha256.h"

namespace trust {
class StreamHash;
}

namespace transfer {

constexpr char kPartsDirName[] = ".orv-parts";
// Smaller downloads start over: a part is not worth its syncs.
constexpr uint64_t kMinResumableSize = 1 << 20;

// What a resumed request may carry in If-Range.
struct Validator {
    std::string etag;  // strong, with its quotes
    std::string lastModified;

    // From a response's headers; a weak ETag ("W/...") cannot guard a range and is
    // dropped.
    static Validator FromHeaders(std::string_view etag, std::string_view lastModified);
    // The strong ETag, else Last-Modified; empty when there is neither.
    const std::string& IfRange() const { return etag.empty() ? lastModified : etag; }
    bool empty() const { return etag.empty() && lastModified.empty(); }
    bool operator==(const Validator&) const = default;
};

// What the finished file must be, as far as it is known (the signed list, else
// perhaps a Content-Length).
struct PartExpect {
    std::optional<uint64_t> size;
    std::optional<trust::Digest> sha256;
    bool operator==(const PartExpect&) const = default;
};

class Part {
  public:
    ~Part();
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    // Bytes safely kept: ask for the rest from here (with If-Range: validator()).
    // When it equals the expected size nothing is left to fetch: call Finish.
    uint64_t offset() const { return length_; }
    const Validator& validator() const { return validator_; }
    // Whether a range request may continue this part: bytes are kept and either a
    // validator guards the range or the SHA-256 will catch a splice.
    bool Resumable() const;

    // The server sent the whole file (a fresh 200, a range it ignored, a 416, a
    // validator that no longer matched): the part starts over, empty, under `v`.
    platform::Status Restart(const Validator& v);
    // Appends received bytes. More than the expected size are refused, taking
    // nothing. Checkpoints on its own every few megabytes or seconds. A full disk
    // (Error::Kind::kNoSpace, here or in Checkpoint) gives the bytes past the last
    // record back at once, so that the run's records and the next run find room;
    // the part then takes no more bytes until it is restarted.
    platform::Status Append(const void* data, size_t size);
    // Syncs the bytes so far, then records their length (and SHA-256, when no
    // expected SHA-256 vouches for them).
    platform::Status Checkpoint();
    // All bytes are in: checks the whole part against the expected size and SHA-256
    // (those known) and syncs it. A mismatch discards the part (the next attempt
    // starts over) and fails with Error::Kind::kBadData. On success the path of the
    // checked file, to be unpacked from or moved into place.
    platform::Expected<std::string> Finish();
    // Finish, with the SHA-256 of every byte appended since the part was last
    // restarted (hashed as they arrived), which spares reading the part again.
    platform::Expected<std::string> Finish(const trust::Digest& streamed);
    // After Finish: renames the file to `target` (relative to the current
    // directory, matched without regard to case; its directories made), syncs that
    // directory, and forgets the part.
    platform::Status MoveInto(const std::string& target);
    // Removes the part and its record.
    void Discard();

    // For a check of the kept bytes by block (a part with an expected SHA-256):
    // reads up to `size` kept bytes at `at`; writes bytes again in place of
    // damaged kept ones; keeps only the first `length` bytes, recorded at once.
    platform::Expected<size_t> ReadKept(void* buf, size_t size, uint64_t at) const;
    platform::Status Mend(uint64_t at, const void* data, size_t size);
    platform::Status CutBack(uint64_t length);

    const std::string& path() const { return partPath_; }
    const std::string& url() const { return url_; }
    const PartExpect& expect() const { return expect_; }
    // Without an expected SHA-256: that of the kept bytes (offset()), hashed as they
    // were appended; after Finish, the whole file's.
    const std::optional<trust::Digest>& keptSha256() const { return keptSha256_; }

  private:
    friend class PartStore;
    Part() = default;
    platform::Status WriteMeta();
    platform::Expected<std::string> FinishWith(const trust::Digest* streamed);
    platform::Error GiveBack(platform::Error why);
    platform::Expected<trust::Digest> HashKept(uint64_t length);

    std::string url_;
    PartExpect expect_;
    Validator validator_;
    std::string partPath_;
    std::string metaPath_;
    int fd_ = -1;
    uint64_t length_ = 0;    // recorded (and synced)
    uint64_t written_ = 0;   // handed to the kernel
    uint64_t flushing_ = 0;  // bytes whose write-back to the disk has been started
    // Of the bytes written, when no expected SHA-256 vouches for them.
    std::unique_ptr<trust::StreamHash> hash_;
    std::optional<trust::Digest> keptSha256_;  // of the recorded bytes
    bool gaveBack_ = false;                    // the disk was full
    bool finished_ = false;
    std::chrono::steady_clock::time_point lastCheckpoint_;
};

class PartStore {
  public:
    // `dir` relative to the current directory (the installation directory).
    explicit PartStore(std::string dir = kPartsDirName) : dir_(std::move(dir)) {}

    // The part for `url`, opened to go on where it was left, or empty: no part yet,
    // a part kept for another expected size or hash, a record that does not match
    // its bytes. A tail beyond the recorded length is cut off first.
    platform::Expected<std::unique_ptr<Part>> Open(const std::string& url,
                                                   const PartExpect& expect);

    // Removes every part whose URL is not in `keep` (those no manifest names any
    // more), and every part or record left without its other half; then the folder,
    // when nothing else is in it. Not while parts are open.
    platform::Status Prune(const std::vector<std::string>& keep);

    // Bytes kept for `url` under a record (for the space check), 0 when none.
    uint64_t KeptBytes(const std::string& url) const;

    // Whether the record for `url` is of a file of `expect`'s size and SHA-256 (both
    // given) and counts every one of its bytes kept: a request for it needs no
    // server. The bytes themselves are checked when the part is used.
    bool HoldsWhole(const std::string& url, const PartExpect& expect) const;

    // The URLs of the parts kept now.
    std::vector<std::string> KeptUrls() const;
    // Bytes kept under a record, by URL, for every part kept now: one look at the
    // folder instead of one for each file asked about.
    std::unordered_map<std::string, uint64_t> KeptLengths() const;

    // What the parts and their records take on the disk, in bytes.
    uint64_t DiskUsage() const;

    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

}  // namespace transfer
