/*
 * Keeps the bytes of unfinished downloads on the disk so that a later run can go on from them. A
 * URL's hash names two files: the bytes, and a record of how many of them count. PartStore::Open
 * makes the bytes agree with the record and returns a Part; Append writes and checkpoints, Finish
 * checks the result, and MoveInto renames it to its target. Bytes are synced before a record
 * counts them, so a crash costs only what came after the last checkpoint.
 */
#include "transfer/partstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "platform/atomicfile.h"
#include "platform/beneath.h"
#include "platform/fileops.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/wholefile.h"
#include "trust/contentcheck.h"
#include "trust/listtext.h"

namespace transfer {
namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kMetaHeader = "orv-part 1";
constexpr char kPartSuffix[] = ".part";
constexpr char kMetaSuffix[] = ".meta";
constexpr uint64_t kMaxMetaBytes = 64 * 1024;
// Between checkpoints at most this much is received again after a cut, or this
// much time passes (on a slow line). Each one syncs and stalls the transfer: every
// 2 MB cost a fast download a third of its time.
constexpr uint64_t kCheckpointBytes = 8 << 20;
// The time is looked at only when Append is called, so a line that delivers nothing causes no
// checkpoints.
constexpr std::chrono::seconds kCheckpointInterval{2};
// Write-back of the bytes is started every so often, without waiting for it: the
// checkpoint's sync then finds them on the disk already instead of stalling the
// download while they are written (a fast line filled the page cache faster than
// the syncs let it drain).
constexpr uint64_t kWriteBackBytes = 1 << 20;
// Kept bytes are read back this much at a time to be hashed again.
constexpr size_t kHashRead = 1 << 20;

// `length` is the number of bytes known to be synced, which may be less than the file holds.
// `keptSha256` covers just those bytes and is computed at checkpoints of parts without a published
// SHA-256, which have nothing else to prove their bytes by.
struct Meta {
    std::string url;
    PartExpect expect;
    Validator validator;
    uint64_t length = 0;
    std::optional<trust::Digest> keptSha256;
};

// The first 32 hex digits, 128 bits of the hash, give a file name of fixed length whatever the URL
// contains. The URL cannot be got back from it, which is why the record holds the URL too. Empty
// when hashing fails.
std::string KeyOf(const std::string& url) {
    auto sha = trust::HashBytes(url);
    return sha ? trust::ToHex(*sha).substr(0, 32) : std::string();
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : trust::PercentEncode(text);
}

// The order of the lines must stay that of kKeys in ParseMeta, which looks for each key at its
// place. A field without a value is written as "-".
std::string FormatMeta(const Meta& m) {
    std::string out(kMetaHeader);
    out += "\nurl " + trust::PercentEncode(m.url);
    out += "\nsize " + (m.expect.size ? std::to_string(*m.expect.size) : "-");
    out += "\nsha256 " + (m.expect.sha256 ? trust::ToHex(*m.expect.sha256) : "-");
    out += "\netag " + OrDash(m.validator.etag);
    out += "\nlast-modified " + OrDash(m.validator.lastModified);
    out += "\nlength " + std::to_string(m.length);
    out += "\nkept-sha256 " + (m.keptSha256 ? trust::ToHex(*m.keptSha256) : "-") + "\n";
    return out;
}

// The whole text must be digits: "12" gives 12, while "", "-1", "12x" and a number beyond 64 bits
// give nothing.
std::optional<uint64_t> Decimal(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// Strict on purpose of use: a wrong key, a missing line end, a malformed value or text after the
// last line makes the whole record void, and Open then starts the part over instead of trusting a
// length from it.
std::optional<Meta> ParseMeta(std::string_view text) {
    const char* const kKeys[] = {"url",           "size",   "sha256",     "etag",
                                 "last-modified", "length", "kept-sha256"};
    std::string_view values[7];
    if (text.substr(0, kMetaHeader.size() + 1) != std::string(kMetaHeader) + "\n")
        return std::nullopt;
    text.remove_prefix(kMetaHeader.size() + 1);
    for (size_t i = 0; i < 7; ++i) {
        // Records written before the kept bytes were hashed end with their length.
        if (i == 6 && text.empty()) {
            values[i] = "-";
            break;
        }
        const size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        const std::string key = std::string(kKeys[i]) + " ";
        if (lf == std::string_view::npos || line.substr(0, key.size()) != key)
            return std::nullopt;
        values[i] = line.substr(key.size());
        text.remove_prefix(lf + 1);
    }
    if (!text.empty())
        return std::nullopt;
    Meta m;
    // "-" leaves `out` empty and is no error; false means only that the encoding was broken.
    auto text_of = [](std::string_view v, std::string& out) {
        if (v == "-")
            return true;
        auto decoded = trust::PercentDecode(v);
        if (!decoded)
            return false;
        out = std::move(*decoded);
        return true;
    };
    if (!text_of(values[0], m.url) || !text_of(values[3], m.validator.etag) ||
        !text_of(values[4], m.validator.lastModified))
        return std::nullopt;
    if (values[1] != "-") {
        m.expect.size = Decimal(values[1]);
        if (!m.expect.size)
            return std::nullopt;
    }
    if (values[2] != "-") {
        m.expect.sha256 = trust::DigestFromHex(values[2]);
        if (!m.expect.sha256)
            return std::nullopt;
    }
    auto length = Decimal(values[5]);
    if (!length)
        return std::nullopt;
    m.length = *length;
    if (values[6] != "-") {
        m.keptSha256 = trust::DigestFromHex(values[6]);
        if (!m.keptSha256)
            return std::nullopt;
    }
    return m;
}

// A rename is certain to survive a power cut only once the directory holding the name is synced.
// For "a/b.bin" that is "a"; a path without a slash means the current directory.
platform::Status SyncDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return platform::Error::FromErrno(errno, "opening " + dir);
    const int rc = platform::Ops().FsyncDir(fd);
    // Taken before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    if (rc != 0)
        return platform::Error::FromErrno(err, "syncing " + dir);
    return {};
}

// The name must be longer than the suffix, so a file called just ".part" has no key and is passed
// over.
bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// A weak ETag ("W/...") does not promise the same bytes, only an equivalent file, so it cannot
// vouch for joining new bytes to old ones. The date is taken either way.
Validator Validator::FromHeaders(std::string_view etag, std::string_view lastModified) {
    Validator v;
    if (!etag.empty() && etag.substr(0, 2) != "W/")
        v.etag = etag;
    v.lastModified = lastModified;
    return v;
}

// No checkpoint is made here. Bytes appended since the last one stay in the file, and the next
// Open cuts them off.
Part::~Part() {
    if (fd_ >= 0)
        platform::Ops().Close(fd_);
}

// Joining needs something that can reveal a changed file: a validator for the server to compare,
// or a published digest to check the finished file against.
bool Part::Resumable() const {
    return length_ > 0 && (!validator_.empty() || expect_.sha256.has_value());
}

// Writes the fields as they stand, so callers set length_ and keptSha256_ first. The file is
// replaced through AtomicFile rather than edited in place, so a failure on the way does not leave
// a record half written.
platform::Status Part::WriteMeta() {
    platform::AtomicFile out;
    Meta m{url_, expect_, validator_, length_, keptSha256_};
    if (!out.Open(metaPath_) || !out.Write(FormatMeta(m)) || !out.Commit(true))
        return out.error();
    return {};
}

// Empties the part and takes `v` as the version the coming bytes belong to. It also lifts the stop
// that GiveBack sets, so a part that ran into a full disk can be tried again from its first byte.
platform::Status Part::Restart(const Validator& v) {
    if (fd_ < 0)
        return platform::Error(Kind::kIo, "the part is closed").In(partPath_);
    if (ftruncate(fd_, 0) != 0)
        return platform::Error::FromErrno(errno, "emptying " + partPath_);
    validator_ = v;
    length_ = written_ = flushing_ = 0;
    keptSha256_.reset();
    // A running hash exists only where no SHA-256 was published. It must start afresh with the
    // file, or the next checkpoint would record a digest that includes the bytes just dropped.
    if (!expect_.sha256)
        hash_ = std::make_unique<trust::StreamHash>();
    gaveBack_ = false;
    finished_ = false;
    lastCheckpoint_ = std::chrono::steady_clock::now();
    // Recorded at once: an older record's length must not outlive the bytes it counted.
    return WriteMeta();
}

// Adds bytes at the end and makes a checkpoint when one is due, so an error from here may come
// from syncing or recording, not only from the write. Bytes are not counted as kept until that
// checkpoint succeeds.
platform::Status Part::Append(const void* data, size_t size) {
    if (fd_ < 0 || finished_)
        return platform::Error(Kind::kIo, "the part is closed").In(partPath_);
    if (gaveBack_)
        return platform::Error::FromErrno(ENOSPC, "writing " + partPath_);
    // With 100 bytes expected and 90 written, 10 more pass and 11 are refused before a byte of
    // them is written. The min keeps the subtraction from wrapping round if written_ should exceed
    // the size.
    if (expect_.size && size > *expect_.size - std::min(*expect_.size, written_))
        return platform::Error(Kind::kBadData, "more bytes arrived than the file has").In(url_);
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        // The offset is given explicitly, so reading kept bytes back does not disturb where the
        // next ones go. A short write is normal and the loop carries on with the rest; a write of
        // 0 bytes is reported as EIO, since repeating it might not end.
        const ssize_t n = pwrite(fd_, p, left, static_cast<off_t>(written_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            platform::Error why =
                platform::Error::FromErrno(n < 0 ? errno : EIO, "writing " + partPath_);
            return why.IsNoSpace() ? GiveBack(std::move(why)) : why;
        }
        // Only what the disk took is hashed, which keeps hash_ in step with written_ when a write
        // is short or a later one fails.
        if (hash_)
            hash_->Add(p, static_cast<size_t>(n));
        p += n;
        left -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    if (written_ - flushing_ >= kWriteBackBytes) {
        // Only a head start: the checkpoint's sync still says whether the bytes are kept.
        platform::Ops().SyncFileRange(fd_, static_cast<off_t>(flushing_),
                                      static_cast<off_t>(written_ - flushing_),
                                      SYNC_FILE_RANGE_WRITE);
        flushing_ = written_;
    }
    const auto now = std::chrono::steady_clock::now();
    // Measured from the last recorded length: with 8 MiB recorded, the next checkpoint by size
    // comes when 16 MiB are written. By time it needs at least one new byte.
    if (written_ - length_ >= kCheckpointBytes ||
        (written_ > length_ && now - lastCheckpoint_ >= kCheckpointInterval))
        return Checkpoint();
    return {};
}

// Order matters: sync the bytes, then write the record that counts them. The other way round, a
// power cut could leave a record vouching for bytes that never reached the disk.
platform::Status Part::Checkpoint() {
    if (fd_ < 0)
        return platform::Error(Kind::kIo, "the part is closed").In(partPath_);
    // Reset even if nothing is new or the sync fails, so the next attempt by time waits out the
    // full interval.
    lastCheckpoint_ = std::chrono::steady_clock::now();
    if (written_ == length_)
        return {};
    if (platform::Ops().Fsync(fd_) != 0) {
        platform::Error why = platform::Error::FromErrno(errno, "syncing " + partPath_);
        return why.IsNoSpace() ? GiveBack(std::move(why)) : why;
    }
    std::optional<trust::Digest> sha256;
    if (hash_) {
        auto digest = hash_->SoFar();
        if (!digest)
            return std::move(digest).error();
        sha256 = *digest;
    }
    // WriteMeta takes its values from the fields, so they are set first and put back if it fails.
    // length_ must go on matching the record on the disk, because GiveBack cuts the file to it.
    const uint64_t before = length_;
    std::optional<trust::Digest> beforeSha256 = keptSha256_;
    length_ = written_;
    keptSha256_ = sha256;
    if (auto meta = WriteMeta(); !meta) {
        length_ = before;
        keptSha256_ = beforeSha256;
        return meta.error().IsNoSpace() ? platform::Status(GiveBack(std::move(meta).error()))
                                        : meta;
    }
    return {};
}

// Hands `why` back unchanged for the caller to return. The stop it sets on further appends matters
// for the hash as well: hash_ has already taken in the bytes cut off here, so appending after them
// would give a digest that does not match the file.
platform::Error Part::GiveBack(platform::Error why) {
    // What the disk took past the last record is not kept anyway: freed now, it lets
    // the run record its version and the next run start, where a part that filled
    // the disk to its last block would stop both.
    gaveBack_ = true;
    if (written_ > length_) {
        if (ftruncate(fd_, static_cast<off_t>(length_)) == 0) {
            platform::Log("the disk is full: %s gives back %llu bytes past its record",
                          partPath_.c_str(), static_cast<unsigned long long>(written_ - length_));
            written_ = flushing_ = length_;
        } else {
            platform::Log("the disk is full, and %s cannot be cut back: %s", partPath_.c_str(),
                          std::strerror(errno));
        }
    }
    return why;
}

// Reads the first `length` bytes in pieces of at most 1 MiB and returns their digest. hash_ is
// replaced and left standing after those bytes, so that Append can carry on with it as if the
// download had not been interrupted.
platform::Expected<trust::Digest> Part::HashKept(uint64_t length) {
    hash_ = std::make_unique<trust::StreamHash>();
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kHashRead, length)));
    for (uint64_t at = 0; at < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
        const ssize_t n = pread(fd_, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return platform::Error::FromErrno(errno, "reading " + partPath_);
        // The file ended early. Without this case the loop would never advance.
        if (n == 0)
            return platform::Error(Kind::kBadData, "shorter than its record").In(partPath_);
        hash_->Add(buf.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return hash_->SoFar();
}

platform::Expected<std::string> Part::Finish() {
    return FinishWith(nullptr);
}

platform::Expected<std::string> Part::Finish(const trust::Digest& streamed) {
    return FinishWith(&streamed);
}

// Checks size, then digest. A part that fails either is discarded, as resuming it would only lead
// to the same wrong file, while a failed checkpoint or read leaves it in place. If neither size
// nor digest is expected, what arrived is accepted as it is.
platform::Expected<std::string> Part::FinishWith(const trust::Digest* streamed) {
    if (auto kept = Checkpoint(); !kept)
        return std::move(kept).error();
    if (expect_.size && written_ != *expect_.size) {
        // The message is put together before Discard, which sets written_ to 0.
        platform::Error why(Kind::kBadData, std::to_string(written_) + " bytes arrived of " +
                                                std::to_string(*expect_.size));
        Discard();
        return std::move(why).In(url_);
    }
    if (expect_.sha256) {
        // A digest computed while the bytes arrived spares reading the file again; without one the
        // file is hashed from the disk.
        trust::FileHash hashed{written_, streamed ? *streamed : trust::Digest{}};
        if (!streamed) {
            auto hash = trust::HashFile(partPath_);
            if (!hash)
                return std::move(hash).error();
            hashed = *hash;
        }
        if (hashed.size != written_ || hashed.sha256 != *expect_.sha256) {
            Discard();
            return platform::Error(Kind::kBadData, "its contents were not the published ones")
                .In(url_);
        }
    }
    finished_ = true;
    return partPath_;
}

// Works only after a successful Finish. The record is removed last: if the run stops after the
// rename, the leftover record finds no bytes under it, and the next Open refuses it because its
// length exceeds the empty file.
platform::Status Part::MoveInto(const std::string& target) {
    if (!finished_)
        return platform::Error(Kind::kIo, "the part was not finished").In(partPath_);
    const size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto made = platform::MakeDirectories(target.substr(0, slash)); !made)
            return made;
    }
    const std::string resolved = platform::ResolveName(target);
    if (platform::Ops().Rename(partPath_.c_str(), resolved.c_str()) != 0)
        return platform::Error::FromErrno(errno, "renaming a download to " + resolved);
    if (auto synced = SyncDir(resolved); !synced)
        return synced;
    if (fd_ >= 0)
        platform::Ops().Close(fd_);
    fd_ = -1;
    platform::UnlinkBeneath(metaPath_.c_str());
    // The folder goes with its last part: an installation keeps no empty trace.
    const size_t dirEnd = partPath_.rfind('/');
    if (dirEnd != std::string::npos && dirEnd > 0)
        platform::RemoveDirBeneath(partPath_.substr(0, dirEnd).c_str());
    return {};
}

// Closes the part for good: Append, Restart and reading back fail from here on, and a new Part
// must be opened to try the URL again.
void Part::Discard() {
    if (fd_ >= 0)
        platform::Ops().Close(fd_);
    fd_ = -1;
    // The record first: a part without one is never resumed.
    platform::UnlinkBeneath(metaPath_.c_str());
    platform::UnlinkBeneath(partPath_.c_str());
    length_ = written_ = flushing_ = 0;
    finished_ = false;
}

// Reads only recorded bytes. With 2500 recorded, asking for 1000 at 2000 gives 500, and asking at
// 2500 or beyond gives 0. A result below that means the file is shorter than its record, which the
// caller must check.
platform::Expected<size_t> Part::ReadKept(void* buf, size_t size, uint64_t at) const {
    if (fd_ < 0)
        return platform::Error(Kind::kIo, "the part is closed").In(partPath_);
    size = static_cast<size_t>(std::min<uint64_t>(size, at < length_ ? length_ - at : 0));
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pread(fd_, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return platform::Error::FromErrno(errno, "reading " + partPath_);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Overwrites recorded bytes without changing any length, and without syncing; CutBack does that
// afterwards. Parts with a running hash are refused, since the hash has already passed over the
// old bytes and cannot take them back. Testing `at` first keeps length_ - at from wrapping round.
platform::Status Part::Mend(uint64_t at, const void* data, size_t size) {
    if (fd_ < 0 || hash_ || at > length_ || size > length_ - at)
        return platform::Error(Kind::kIo, "no kept bytes there to mend").In(partPath_);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return platform::Error::FromErrno(n < 0 ? errno : EIO, "writing " + partPath_);
        p += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Shortens the part to `length`, or confirms it when equal. The sync puts mended bytes on the disk
// before the new record counts them. If the run stops between the cut and the record, the old
// record claims more than the file holds and Open starts the part over.
platform::Status Part::CutBack(uint64_t length) {
    if (fd_ < 0 || hash_ || length > length_)
        return platform::Error(Kind::kIo, "no kept bytes to cut back").In(partPath_);
    if (platform::Ops().Fsync(fd_) != 0)
        return platform::Error::FromErrno(errno, "syncing " + partPath_);
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return platform::Error::FromErrno(errno, "cutting " + partPath_);
    length_ = written_ = flushing_ = length;
    return WriteMeta();
}

// Reads the record, opens the bytes and brings the two into agreement. Three outcomes are
// possible: a new empty part, one that continues at its recorded length, or one emptied because
// record and bytes cannot be relied on together. Only failures of the system are returned as
// errors; a bad record is not one.
platform::Expected<std::unique_ptr<Part>> PartStore::Open(const std::string& url,
                                                          const PartExpect& expect) {
    if (platform::MakeDirBeneath(dir_.c_str(), 0755) != 0 && errno != EEXIST)
        return platform::Error::FromErrno(errno, "making " + dir_);
    const std::string key = KeyOf(url);
    if (key.empty())
        return platform::Error(Kind::kOutOfMemory, "out of memory");
    std::unique_ptr<Part> part(new Part);
    part->url_ = url;
    part->expect_ = expect;
    part->partPath_ = dir_ + "/" + key + kPartSuffix;
    part->metaPath_ = dir_ + "/" + key + kMetaSuffix;
    part->lastCheckpoint_ = std::chrono::steady_clock::now();
    if (!expect.sha256)
        part->hash_ = std::make_unique<trust::StreamHash>();

    std::optional<Meta> meta;
    if (auto bytes = platform::ReadWholeFile(part->metaPath_, kMaxMetaBytes))
        meta = ParseMeta(*bytes);
    // O_CREAT makes an empty file for a new URL, and O_NOFOLLOW makes the open fail if a symbolic
    // link stands at that name.
    part->fd_ = platform::Ops().Open(part->partPath_.c_str(),
                                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (part->fd_ < 0)
        return platform::Error::FromErrno(errno, "opening " + part->partPath_);
    struct stat st;
    if (fstat(part->fd_, &st) != 0)
        return platform::Error::FromErrno(errno, "reading " + part->partPath_);
    const uint64_t onDisk = static_cast<uint64_t>(st.st_size);

    // Kept bytes count only under a record of this very file that they cover.
    const bool usable = meta && meta->url == url && meta->expect == expect &&
                        meta->length <= onDisk && (!expect.size || meta->length <= *expect.size);
    if (!usable) {
        // With neither bytes nor a record this is simply a new part: nothing to log, and no record
        // is written before its first checkpoint or Restart.
        if (onDisk > 0 || meta) {
            platform::Log("part of %s not kept: it does not match its record", url.c_str());
            if (auto restarted = part->Restart(Validator{}); !restarted)
                return std::move(restarted).error();
        }
        return part;
    }
    // For example 9,500,000 bytes on disk under a record of 8,388,608: the last 1,111,392 are cut,
    // and the download goes on at 8,388,608.
    if (onDisk > meta->length) {
        // Written after the last checkpoint: not known to have reached the disk.
        if (ftruncate(part->fd_, static_cast<off_t>(meta->length)) != 0)
            return platform::Error::FromErrno(errno, "cutting " + part->partPath_);
        platform::Log("part of %s: %llu bytes past its record cut off", url.c_str(),
                      static_cast<unsigned long long>(onDisk - meta->length));
    }
    part->validator_ = meta->validator;
    part->length_ = part->written_ = part->flushing_ = meta->length;
    part->keptSha256_ = meta->keptSha256;
    if (!expect.sha256) {
        // Nothing else vouches for the kept bytes: they must still be the ones
        // recorded, or the rest would be spliced onto damaged ones unseen. A record
        // from before they were hashed cannot say, and starts over too.
        std::string changed;
        // A recorded length of 0 needs no digest, as there are no bytes to prove. In the other
        // cases HashKept also leaves hash_ ready for the next Append, so it has to run even when
        // the bytes turn out to be sound.
        if (meta->length > 0 && !meta->keptSha256) {
            changed = "no SHA-256 of its bytes was recorded";
        } else if (auto again = part->HashKept(meta->length); !again) {
            changed = again.error().Message();
        } else if (meta->keptSha256 && *again != *meta->keptSha256) {
            changed = "its bytes are no longer the recorded ones";
        }
        if (!changed.empty()) {
            platform::Log("part of %s not kept: %s", url.c_str(), changed.c_str());
            if (auto restarted = part->Restart(Validator{}); !restarted)
                return std::move(restarted).error();
        }
    }
    return part;
}

// Deletes the parts whose URLs are not in `keep`, and also pairs with a half missing or a record
// that cannot be read. A folder that does not exist counts as done.
platform::Status PartStore::Prune(const std::vector<std::string>& keep) {
    std::unordered_set<std::string> kept;
    for (const std::string& url : keep)
        kept.insert(KeyOf(url));
    DIR* d = opendir(dir_.c_str());
    if (!d)
        return errno == ENOENT ? platform::Status()
                               : platform::Error::FromErrno(errno, "reading " + dir_);
    // Names are collected first and files removed after the directory is closed: whether a half is
    // orphaned shows only when both sets are complete, and removing entries during the listing
    // could disturb it.
    std::unordered_set<std::string> metas, parts;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // sizeof counts the closing NUL, hence the + 1: "abc.meta" has 8 characters, and 8 - 6 + 1
        // leaves the 3 of "abc".
        if (EndsWith(name, kMetaSuffix))
            metas.insert(name.substr(0, name.size() - sizeof kMetaSuffix + 1));
        else if (EndsWith(name, kPartSuffix))
            parts.insert(name.substr(0, name.size() - sizeof kPartSuffix + 1));
    }
    closedir(d);
    auto remove = [&](const std::string& key, const char* suffix) {
        const std::string path = dir_ + "/" + key + suffix;
        if (platform::UnlinkBeneath(path.c_str()) == 0)
            platform::Log("kept part removed: %s", path.c_str());
    };
    for (const std::string& key : metas) {
        // A record whose URL is not what its name says is no record of a kept part.
        std::optional<Meta> meta;
        if (auto bytes = platform::ReadWholeFile(dir_ + "/" + key + kMetaSuffix, kMaxMetaBytes))
            meta = ParseMeta(*bytes);
        if (kept.count(key) && parts.count(key) && meta && KeyOf(meta->url) == key)
            continue;
        remove(key, kMetaSuffix);
        remove(key, kPartSuffix);
    }
    // What is left are bytes without a record. Open would empty them anyway, so they only take up
    // space.
    for (const std::string& key : parts) {
        if (!metas.count(key))
            remove(key, kPartSuffix);
    }
    // The folder goes with its last part: an installation keeps no empty trace.
    platform::RemoveDirBeneath(dir_.c_str());
    return {};
}

namespace {

// The URL inside the record is compared as well, since the file name holds only a shortened hash
// of it.
std::optional<Meta> RecordOf(const std::string& dir, const std::string& url) {
    auto bytes = platform::ReadWholeFile(dir + "/" + KeyOf(url) + kMetaSuffix, kMaxMetaBytes);
    std::optional<Meta> meta;
    if (bytes)
        meta = ParseMeta(*bytes);
    if (!meta || meta->url != url)
        return std::nullopt;
    return meta;
}

}  // namespace

// The recorded length alone; the part file is not looked at, so Open may still find fewer usable
// bytes.
uint64_t PartStore::KeptBytes(const std::string& url) const {
    const std::optional<Meta> meta = RecordOf(dir_, url);
    return meta ? meta->length : 0;
}

// Tells from the record and the file's size that nothing is left to download, without reading the
// bytes. It does not replace Finish, which compares the digest. Without both a size and a SHA-256
// to expect, the answer is no.
bool PartStore::HoldsWhole(const std::string& url, const PartExpect& expect) const {
    if (!expect.size || !expect.sha256)
        return false;
    const std::optional<Meta> meta = RecordOf(dir_, url);
    struct stat st;
    return meta && meta->expect == expect && meta->length == *expect.size &&
           stat((dir_ + "/" + KeyOf(url) + kPartSuffix).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= meta->length;
}

std::vector<std::string> PartStore::KeptUrls() const {
    std::vector<std::string> urls;
    for (const auto& [url, length] : KeptLengths())
        urls.push_back(url);
    return urls;
}

// Goes by the records, as file names cannot be turned back into URLs. A folder that cannot be
// opened gives an empty map, the same as one without parts.
std::unordered_map<std::string, uint64_t> PartStore::KeptLengths() const {
    std::unordered_map<std::string, uint64_t> kept;
    DIR* d = opendir(dir_.c_str());
    if (!d)
        return kept;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!EndsWith(name, kMetaSuffix))
            continue;
        if (auto bytes = platform::ReadWholeFile(dir_ + "/" + name, kMaxMetaBytes)) {
            // A record under another URL's name is not this URL's part.
            auto meta = ParseMeta(*bytes);
            if (meta && name == KeyOf(meta->url) + kMetaSuffix)
                kept[meta->url] = meta->length;
        }
    }
    closedir(d);
    return kept;
}

uint64_t PartStore::DiskUsage() const {
    uint64_t bytes = 0;
    DIR* d = opendir(dir_.c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st;
        // Links are not followed and only regular files count. st_blocks is in units of 512 bytes
        // whatever the file system's block size, so a 10-byte record that occupies 8 of them adds
        // 4096: the space taken, not the length.
        if ((EndsWith(name, kPartSuffix) || EndsWith(name, kMetaSuffix)) &&
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    closedir(d);
    return bytes;
}

}  // namespace transfer
