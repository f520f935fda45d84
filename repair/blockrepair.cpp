/*
 * Mends an installed file from its own sound blocks and fetched replacements for the others.
 * MendByBlocks runs the steps in order: get the block hashes, hash the installed copy against
 * them, turn the damaged blocks into byte ranges, fetch those into a side file, and build the new
 * file from both. The hashes and the damage flags share one block numbering, which ties the steps
 * together. The installed file is replaced only in the last step, so an earlier failure leaves it
 * as it was. FetchBlockHashes and FetchSpans also serve callers outside.
 */
#include "repair/blockrepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/atomicfile.h"
#include "platform/beneath.h"
#include "platform/fileops.h"
#include "platform/fs.h"
#include "platform/wholefile.h"
#include "repair/repairwords.h"

namespace repair {

namespace {

using Kind = platform::Error::Kind;

// Up to `size` bytes at `at`; fewer only at the end of the file.
platform::Expected<size_t> ReadAt(int fd, char* buf, size_t size, uint64_t at,
                                  const std::string& what) {
    // pread may give less than was asked, so this loops until the buffer is full or the file ends.
    // A short count is no error here: the callers compare it with what they wanted.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, buf + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return platform::Error::FromErrno(errno, "reading " + what);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Owns one descriptor and closes it once, hence no copies. A negative value from a failed open is
// kept, so that the owner can test it with get(), and is not closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            platform::Ops().Close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Which blocks of the installed copy differ from their hashes (missing ones too).
platform::Expected<std::vector<bool>> DamagedBlocks(const std::string& path,
                                                    const trust::ListedBlocks& blocks,
                                                    const std::vector<trust::Digest>& hashes) {
    const std::string resolved = platform::ResolveName(path);
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so the blocks hashed
    // are not those of a link's target.
    const Fd fd(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return platform::Error::FromErrno(errno, "opening " + path);
    if (!S_ISREG(st.st_mode))
        return platform::Error(Kind::kBadData, "not a regular file").In(path);
    // Each block counts as damaged until its hash proves otherwise, so blocks the loop never
    // reaches need no further step: of 10 blocks in a copy that ends inside block 6, blocks 6 to 9
    // stay marked.
    std::vector<bool> damaged(hashes.size(), true);
    std::vector<char> buf(static_cast<size_t>(blocks.blockSize));
    trust::Sha256 hash;
    for (uint64_t i = 0; i < hashes.size(); ++i) {
        const size_t want = static_cast<size_t>(blocks.Length(i));
        auto got = ReadAt(fd.get(), buf.data(), want, blocks.Start(i), path);
        if (!got)
            return std::move(got).error();
        if (*got < want)
            break;  // the copy ends here: the rest is missing
        // One hasher serves all blocks in turn, so the loop relies on Final leaving it ready for
        // the next.
        hash.Update(buf.data(), want);
        auto digest = hash.Final();
        if (!digest)
            return std::move(digest).error();
        damaged[i] = *digest != hashes[i];
    }
    return damaged;
}

// The damaged blocks as ranges of the served file, adjacent ones merged.
std::vector<ByteSpan> SpansOf(const std::vector<bool>& damaged, const trust::ListedBlocks& blocks,
                              uint64_t at) {
    std::vector<ByteSpan> spans;
    for (uint64_t i = 0; i < damaged.size(); ++i) {
        if (!damaged[i])
            continue;
        const uint64_t first = at + blocks.Start(i), end = first + blocks.Length(i);
        // Blocks come in rising order, so only the last span can touch the new one. With blocks of
        // 100 bytes, contents of 450 and `at` 1000, damaged blocks 1, 2 and 4 give [1100, 1300)
        // and [1400, 1450).
        if (!spans.empty() && spans.back().end == first)
            spans.back().end = end;
        else
            spans.push_back({first, end});
    }
    return spans;
}

// The fetched blocks, each checked against its hash as it completes, kept in a
// file of their own in the order they came.
class FetchedBlocks {
  public:
    // `blocks` and `hashes` are held by reference and must outlive this object. `path_` has to be
    // declared before `fd_`, whose initializer opens it. A file left under this name is emptied.
    FetchedBlocks(const trust::ListedBlocks& blocks, const std::vector<trust::Digest>& hashes,
                  uint64_t at, std::string path)
        : blocks_(blocks),
          hashes_(hashes),
          at_(at),
          path_(std::move(path)),
          where_(hashes.size(), UINT64_MAX),
          check_(blocks, hashes),
          fd_(platform::Ops().Open(platform::ResolveName(path_).c_str(),
                                   O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~FetchedBlocks() { platform::UnlinkBeneath(platform::ResolveName(path_).c_str()); }

    // To be called right after construction: the cause is read from errno, which a later call may
    // overwrite.
    platform::Status Opened() const {
        if (fd_.get() < 0)
            return platform::Error::FromErrno(errno, "creating " + path_);
        return {};
    }

    // Bytes of the served file at `offset`: from a block's start, or going on from
    // where the last ended.
    platform::Status Take(uint64_t offset, const char* data, size_t size) {
        // The position within the contents, not within the served file. The spans start at `at_`
        // or later, so this does not wrap.
        const uint64_t pos = offset - at_;
        // A jump is accepted only to the start of a block, since a hash can't be begun in the
        // middle. Bytes at the expected position just go on, even across a block boundary.
        if (pos % blocks_.blockSize == 0 && pos != check_.next())
            check_.Begin(pos / blocks_.blockSize);
        else if (pos != check_.next())
            return platform::Error(Kind::kBadData, "a block's bytes out of order");
        // Each block that starts in these bytes lies where they are written.
        for (uint64_t b = (pos + blocks_.blockSize - 1) / blocks_.blockSize;
             b < hashes_.size() && blocks_.Start(b) < pos + size; ++b)
            where_[b] = written_ + (blocks_.Start(b) - pos);
        // An example of the loop above, with blocks of 100 bytes: 200 bytes at position 150, after
        // 50 written, put block 2 at 100 and block 3 at 200. Block 1 began in earlier bytes and
        // keeps its place.
        if (auto w = platform::WriteAll(fd_.get(), std::string_view(data, size), path_); !w)
            return w;
        written_ += size;
        // The bytes are already in the file when their block fails its hash; the error goes back
        // to the fetch.
        return check_.Add(data, size);
    }

    // Where block `block` lies in this file; UINT64_MAX when it was not fetched.
    uint64_t Where(uint64_t block) const { return where_[block]; }
    int fd() const { return fd_.get(); }

  private:
    const trust::ListedBlocks& blocks_;
    const std::vector<trust::Digest>& hashes_;
    uint64_t at_;
    std::string path_;
    std::vector<uint64_t> where_;
    trust::BlockCheck check_;
    Fd fd_;
    uint64_t written_ = 0;
};

// The mended file beside the copy: each block from the copy or from the fetched
// ones, the whole checked against its listed size and SHA-256 before it is
// renamed over the copy.
platform::Status Build(const std::string& path, const trust::ListedBlocks& blocks,
                       const std::vector<bool>& damaged, const FetchedBlocks& fetched,
                       const std::optional<uint32_t>& crc, platform::DurableBatch* batch) {
    const std::string resolved = platform::ResolveName(path);
    const Fd copy(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (copy.get() < 0)
        return platform::Error::FromErrno(errno, "opening " + path);
    platform::AtomicFile out;
    out.SyncWith(batch);
    if (!out.Open(path))
        return out.error();
    std::vector<char> buf(static_cast<size_t>(blocks.blockSize));
    trust::Sha256 whole;
    uLong running = crc32(0L, Z_NULL, 0);
    for (uint64_t i = 0; i < damaged.size(); ++i) {
        const size_t want = static_cast<size_t>(blocks.Length(i));
        // A damaged block that never came has the place UINT64_MAX, which becomes the offset -1;
        // pread refuses that, so the build fails instead of taking bytes from elsewhere.
        auto got = damaged[i] ? ReadAt(fetched.fd(), buf.data(), want, fetched.Where(i),
                                       "the fetched blocks")
                              : ReadAt(copy.get(), buf.data(), want, blocks.Start(i), path);
        if (!got)
            return std::move(got).error();
        // The copy may have been cut since it was hashed; without this check, bytes of the
        // previous block left in `buf` would be written.
        if (*got != want)
            return platform::Error(Kind::kBadData, "a block ended short").In(path);
        whole.Update(buf.data(), want);
        if (crc)
            running =
                crc32(running, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(want));
        if (!out.Write(buf.data(), want))
            return out.error();
    }
    auto digest = whole.Final();
    if (!digest)
        return std::move(digest).error();
    // The copy may have changed since it was hashed: only the listed bytes go in.
    if (*digest != blocks.sha256)
        return platform::Error(Kind::kBadData, MendedNotListedText()).In(path);
    // An archive's entry is judged as when it is unpacked.
    if (crc && static_cast<uint32_t>(running) != *crc)
        return platform::Error(Kind::kArchive, "CRC-32 mismatch").In(path);
    // Commit comes after every check, since it puts the new file in place. With a batch, making it
    // durable is left to the batch.
    if (!out.Commit(batch == nullptr))
        return out.error();
    return {};
}

}  // namespace

platform::Expected<std::vector<trust::Digest>> FetchBlockHashes(const trust::ListedBlocks& blocks,
                                                                const RangedRepair& with) {
    const std::string staged = with.stagingDir + "/" + blocks.name;
    platform::Status got =
        with.fetchListed(with.baseUrl + blocks.name, staged, blocks.fileSize, blocks.fileSha256);
    // A failed fetch is carried on as the error of `bytes`, so that the staged file is removed
    // below on success and failure alike.
    auto bytes =
        got ? platform::ReadWholeFile(platform::ResolveName(staged), trust::kMaxBlockFileSize)
            : platform::Expected<std::string>(std::move(got).error());
    platform::UnlinkBeneath(platform::ResolveName(staged).c_str());
    if (!bytes)
        return std::move(bytes).error().In(blocks.name);
    auto hashes = trust::ReadBlockFile(*bytes, blocks);
    if (!hashes)
        return std::move(hashes).error().In(blocks.name);
    return hashes;
}

platform::Status FetchSpans(
    const RangedRepair& with, const std::string& url, uint64_t fileSize,
    std::vector<ByteSpan> spans,
    const std::function<platform::Status(uint64_t offset, const char* data, size_t size)>& take,
    int& requests, bool& noRanges) {
    // Nothing to fetch is a success without a request, as when the caller already holds all the
    // bytes.
    if (spans.empty())
        return {};
    RangeAsk ask;
    ask.url = url;
    ask.fileSize = fileSize;
    ask.spans = std::move(spans);
    ask.sink = take;
    auto reply = with.ranges(ask);
    if (!reply)
        return std::move(reply).error();
    // Counted before the answer is judged, so requests to a server without ranges show in the
    // total too.
    requests += reply->requests;
    // `noRanges` is set here and never cleared, which lets a caller tell a server that can't send
    // ranges from bytes that were bad.
    if (!reply->ranges) {
        noRanges = true;
        return platform::Error(Kind::kBadData, NoRangesText());
    }
    return {};
}

platform::Status MendByBlocks(const std::string& path, const ServedContents& served,
                              const trust::ListedBlocks& blocks, const RangedRepair& with,
                              BlockReport& report) {
    auto hashes = FetchBlockHashes(blocks, with);
    if (!hashes)
        return std::move(hashes).error();
    auto damaged = DamagedBlocks(path, blocks, *hashes);
    if (!damaged)
        return std::move(damaged).error();
    // The report is filled as the work goes on, so after a failure it holds the figures up to that
    // point. `damagedBytes` must be complete before the fetch, because progress is told against
    // it.
    report.blocks = damaged->size();
    const std::vector<ByteSpan> spans = SpansOf(*damaged, blocks, served.at);
    for (const ByteSpan& s : spans)
        report.damagedBytes += s.size();
    report.damaged = static_cast<uint64_t>(std::count(damaged->begin(), damaged->end(), true));
    // With no sound block there is nothing to save by ranges; contents with no blocks at all end
    // here too (0 of 0). A copy without damage goes on: it fetches nothing and is built anew from
    // itself.
    if (report.damaged == report.blocks)
        return platform::Error(Kind::kBadData, EveryBlockDamagedText());

    // Must live until Build has read from it, as its destructor removes the side file.
    FetchedBlocks fetched(blocks, *hashes, served.at, with.stagingDir + "/" + blocks.name + ".got");
    if (auto opened = fetched.Opened(); !opened)
        return opened;
    if (auto got = FetchSpans(
            with, served.url, served.fileSize, spans,
            [&](uint64_t offset, const char* data, size_t size) -> platform::Status {
                // Bytes count as fetched, and are told as progress, only once Take has accepted
                // them.
                if (auto taken = fetched.Take(offset, data, size); !taken)
                    return taken;
                report.fetchedBytes += size;
                if (with.progress)
                    with.progress({path, report.fetchedBytes, report.damagedBytes, true, 1});
                return {};
            },
            report.requests, report.noRanges);
        !got)
        return got;
    return Build(path, blocks, *damaged, fetched, served.crc32, with.batch);
}

}  // namespace repair
