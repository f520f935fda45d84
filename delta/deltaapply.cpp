// The launcher's side of delta patches: the window rule both sides share, the
// bounded decoder and the application to an installed file.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window a frame asks for
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "delta/delta.h"
#include "delta/deltafile.h"
#include "platform/atomicfile.h"
#include "platform/fs.h"

namespace delta {

namespace {

using Kind = platform::Error::Kind;

// delta.h gives this size as a plain number, without including zstd. DecodeDelta gathers that many
// bytes before the header check, so a smaller value could make a whole header look cut short; a
// mismatch stops the build instead.
static_assert(kDeltaHeaderMax == ZSTD_FRAMEHEADERSIZE_MAX);

// The smallest window zstd knows; a patch of a few bytes still needs one.
constexpr int kMinWindowLog = ZSTD_WINDOWLOG_MIN;

// The fault travels as the error's code and FaultOf turns it back; the kind must be kBadData, or
// FaultOf answers kNone.
platform::Error Fault(DeltaFault fault, std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause), static_cast<int>(fault));
}

std::string ZstdSays(size_t code) {
    return std::string("zstd: ") + ZSTD_getErrorName(code);
}

struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Closes a file descriptor on every way out.
class Fd {
  public:
    // Takes ownership of the descriptor. The result of a failed open may be passed in too: a
    // negative value is kept and not closed.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// One read, which may give fewer bytes than asked for; 0 means the end of the file. Only a call
// interrupted by a signal is repeated.
platform::Expected<size_t> ReadSome(int fd, uint8_t* data, size_t size, const std::string& what) {
    for (;;) {
        const ssize_t n = read(fd, data, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return platform::Error::FromErrno(errno, "reading " + what);
    }
}

// The patch file as published: its listed size and SHA-256, read once before any
// of it reaches the decoder.
platform::Status CheckPatchFile(int fd, const std::string& patchPath,
                                const trust::ListedDelta& delta, const DeltaControl& control) {
    trust::Sha256 hash;
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t size = 0;
    for (;;) {
        if (control.cancelled && control.cancelled())
            return platform::Error::Cancelled();
        auto n = ReadSome(fd, buf.data(), buf.size(), patchPath);
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            break;
        size += *n;
        // Tested on each block, so an oversized file is given up at the first block that passes
        // the listed size and is not read to its end.
        if (size > delta.patchSize)
            return Fault(DeltaFault::kBadPatch, "the patch " + delta.patchName +
                                                    " is longer than its listed " +
                                                    std::to_string(delta.patchSize) + " bytes");
        hash.Update(buf.data(), *n);
    }
    // Only a file that is too short can still differ here; a longer one has left the loop already.
    if (size != delta.patchSize)
        return Fault(DeltaFault::kBadPatch, "the patch " + delta.patchName + " has " +
                                                std::to_string(size) + " bytes, listed " +
                                                std::to_string(delta.patchSize));
    auto digest = hash.Final();
    if (!digest)
        return std::move(digest).error();
    if (*digest != delta.patchSha256)
        return Fault(DeltaFault::kBadPatch, "the patch " + delta.patchName +
                                                " is not the published one (its SHA-256 differs)");
    // DecodeDelta reads through this same descriptor. Left at the end of the file, it would give
    // no bytes and the header check would fail.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return platform::Error::FromErrno(errno, "rewinding " + patchPath);
    return {};
}

}  // namespace

// Finds the smallest power of two that holds base and target together, between zstd's minimum and
// the smaller of its compression and decompression limits. Two files of 1,000,000 bytes make a
// span of 2,000,000: 2^20 is 1,048,576 and too small, 2^21 is 2,097,152, so the result is 21. A
// sum beyond the upper limit yields that limit; only a single file beyond it yields nullopt.
std::optional<int> DeltaWindowLog(uint64_t baseSize, uint64_t targetSize) {
    const ZSTD_bounds c = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    const ZSTD_bounds d = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const int maxLog = std::min(c.upperBound, d.upperBound);
    if (std::max(baseSize, targetSize) > (uint64_t{1} << maxLog))
        return std::nullopt;
    // Sizes are at most 2^53 each (the list's limit), so the sum cannot wrap.
    const uint64_t span = baseSize + targetSize;
    int log = kMinWindowLog;
    while (log < maxLog && (uint64_t{1} << log) < span)
        ++log;
    return log;
}

// The range test relies on kUnsupported being the last enumerator: a fault added after it would be
// read as kNone until this bound is moved.
DeltaFault FaultOf(const platform::Error& error) {
    if (error.kind() != Kind::kBadData || error.code() <= 0 ||
        error.code() > static_cast<int>(DeltaFault::kUnsupported))
        return DeltaFault::kNone;
    return static_cast<DeltaFault>(error.code());
}

platform::Status CheckDeltaHeader(std::string_view head, uint64_t targetSize, int windowLog) {
    ZSTD_frameHeader fh;
    // Gives 0 when the header was read, an error code, or the number of bytes it would need. Error
    // codes are very large size_t values, so ZSTD_isError has to be asked before r > 0.
    const size_t r = ZSTD_getFrameHeader(&fh, head.data(), head.size());
    if (ZSTD_isError(r))
        return Fault(DeltaFault::kBadPatch, "not a zstd frame (" + ZstdSays(r) + ")");
    if (r > 0)
        return Fault(DeltaFault::kBadPatch, "the patch ends inside its frame header");
    // Has to come before the field checks: in a skippable frame the content size field holds the
    // length of the skipped data.
    if (fh.frameType != ZSTD_frame)
        return Fault(DeltaFault::kBadPatch, "a skippable frame, not a patch");
    if (fh.dictID != 0)
        return Fault(DeltaFault::kBadPatch, "the frame names a dictionary");
    if (fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        return Fault(DeltaFault::kBadPatch, "the frame does not state its content size");
    if (fh.frameContentSize != targetSize)
        return Fault(DeltaFault::kBadPatch,
                     "the frame rebuilds " + std::to_string(fh.frameContentSize) +
                         " bytes, the target has " + std::to_string(targetSize));
    if (fh.windowSize > (uint64_t{1} << windowLog))
        return Fault(DeltaFault::kBadPatch, "the frame asks for a window of " +
                                                std::to_string(fh.windowSize) +
                                                " bytes; its base and target need at most " +
                                                std::to_string(uint64_t{1} << windowLog));
    return {};
}

// Checks the header, then alternates between refilling the input and decoding into a bounded
// output buffer until the frame ends, and last looks for trailing bytes. Pieces reach `write`
// before the whole patch has proved good, so after a failure the caller must discard what it
// received. The target's hash is left to the caller as well.
platform::Status DecodeDelta(std::span<const uint8_t> base, const PatchReader& read,
                             uint64_t targetSize, int windowLog, const TargetWriter& write,
                             const DeltaControl& control) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx)
        return platform::Error(Kind::kOutOfMemory, "out of memory for the zstd decoder");
    // The limit is set even though the header was checked: zstd itself then never
    // sizes its buffers for more, whatever the frame turns out to say.
    size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLog);
    // The prefix is referenced, not copied, so `base` must stay in place until the decoding is
    // over. It holds for one frame only, and must be set before the first decompress call. With an
    // empty base the frame is decoded without a prefix.
    if (!ZSTD_isError(r) && !base.empty())
        r = ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size());
    if (ZSTD_isError(r))
        return platform::Error(Kind::kBadData, "setting up the decoder: " + ZstdSays(r));

    std::vector<uint8_t> in(ZSTD_DStreamInSize());
    std::vector<uint8_t> out(ZSTD_DStreamOutSize());
    size_t have = 0;
    bool ended = false;
    // Enough of the patch for its frame header.
    while (!ended && have < kDeltaHeaderMax) {
        // `read` may return less than asked, so the pieces are joined here. A patch shorter than
        // kDeltaHeaderMax leaves the loop through `ended` and is judged by the bytes it has.
        auto n = read(in.data() + have, in.size() - have);
        if (!n)
            return std::move(n).error();
        ended = *n == 0;
        have += *n;
    }
    if (auto s = CheckDeltaHeader({reinterpret_cast<const char*>(in.data()), have}, targetSize,
                                  windowLog);
        !s)
        return s;

    // The header check consumed nothing, so decoding starts at the first byte, with whatever was
    // read beyond the header.
    ZSTD_inBuffer input{in.data(), have, 0};
    uint64_t done = 0;
    for (;;) {
        if (control.cancelled && control.cancelled())
            return platform::Error::Cancelled();
        // Refilled only when all of it is consumed, since the read overwrites the buffer. After
        // the end of the patch the input stays empty, and the further calls just drain output the
        // decoder still holds.
        if (input.pos == input.size && !ended) {
            auto n = read(in.data(), in.size());
            if (!n)
                return std::move(n).error();
            ended = *n == 0;
            input = {in.data(), *n, 0};
        }
        // Room for one byte past the target, so that a patch that writes more is
        // caught at its first extra byte and not one of it reaches `write`.
        const uint64_t room = targetSize - done + 1;
        // Once `done` equals the target size, the room is 1 and not 0, so the decoder can still
        // finish its frame or show an extra byte.
        ZSTD_outBuffer output{out.data(), static_cast<size_t>(std::min<uint64_t>(out.size(), room)),
                              0};
        r = ZSTD_decompressStream(dctx.get(), &output, &input);
        // Keeps the larger of the two values, so the caller has to initialise the variable; what
        // it held before acts as a floor.
        if (control.decoderMemory)
            *control.decoderMemory = std::max(*control.decoderMemory, ZSTD_sizeof_DCtx(dctx.get()));
        if (ZSTD_isError(r))
            return Fault(DeltaFault::kBadPatch, "the patch does not decode: " + ZstdSays(r));
        // `done` never passes targetSize because of this test, which also keeps the subtractions
        // here and in `room` from wrapping.
        if (output.pos > targetSize - done)
            return Fault(DeltaFault::kWrongResult, "the patch writes more than the target's " +
                                                       std::to_string(targetSize) + " bytes");
        if (output.pos > 0) {
            if (auto s = write(out.data(), output.pos); !s)
                return s;
            done += output.pos;
            if (control.progress)
                control.progress(done, targetSize);
        }
        if (r == 0)
            break;  // the frame is complete
        // A full output buffer may mean that more decoded data is waiting, so the loop goes on.
        // Output left unfilled with no input remaining means the decoder wants bytes that will not
        // come.
        if (ended && input.pos == input.size && output.pos < output.size)
            return Fault(DeltaFault::kBadPatch, "the patch ends before its frame does");
    }
    if (done != targetSize)
        return Fault(DeltaFault::kWrongResult, "the patch rebuilt " + std::to_string(done) +
                                                   " bytes, the target has " +
                                                   std::to_string(targetSize));
    // If the frame ended exactly at the end of the buffer, only another read can tell whether the
    // patch goes on. Otherwise the unread rest of the buffer already answers that.
    if (input.pos == input.size && !ended) {
        auto n = read(in.data(), in.size());
        if (!n)
            return std::move(n).error();
        input = {in.data(), *n, 0};
    }
    if (input.pos < input.size)
        return Fault(DeltaFault::kBadPatch, "bytes follow the patch's frame");
    return {};
}

// The patch is checked before the installed copy is opened, and the output is opened only once
// both match their listing. The installed name gets its new content at Commit, so each return
// before it leaves the old file in place.
platform::Status ApplyDelta(const std::string& installedPath, const std::string& patchPath,
                            const trust::ListedDelta& delta, const DeltaControl& control) {
    const auto windowLog = DeltaWindowLog(delta.baseSize, delta.targetSize);
    if (!windowLog)
        return Fault(DeltaFault::kUnsupported, "base or target too large for a patch");

    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; it does not
    // change how a regular file is read.
    Fd patch(open(patchPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (patch.get() < 0)
        return platform::Error::FromErrno(errno, "opening the patch " + patchPath);
    if (auto s = CheckPatchFile(patch.get(), patchPath, delta, control); !s)
        return s;

    // The installed copy: its size first, then the std::hash of the very bytes the
    // decoder will read.
    auto baseFile = platform::OpenRegularFile(installedPath, "rb");
    if (!baseFile) {
        // A missing file gets its own fault, so that the caller can tell it from a copy that
        // exists but cannot be opened.
        if (baseFile.error().code() == ENOENT)
            return Fault(DeltaFault::kNoBase, "no installed copy to patch").In(installedPath);
        return std::move(baseFile).error();
    }
    auto base = MappedFile::FromFd(fileno(*baseFile), installedPath);
    // Closed before the result is looked at, so the stream is released on failure too. The mapping
    // does not need the descriptor any more.
    std::fclose(*baseFile);
    if (!base)
        return std::move(base).error();
    // A different length is refused without hashing the file. It also ties the real base to the
    // listed size from which the window was computed.
    if (base->size() != delta.baseSize)
        return Fault(DeltaFault::kBaseChanged,
                     "the installed copy has " + std::to_string(base->size()) +
                         " bytes, the patch's base " + std::to_string(delta.baseSize))
            .In(installedPath);
    base->AdviseSequential();
    auto baseHash = HashSpan(base->bytes(), control.cancelled);
    if (!baseHash)
        return std::move(baseHash).error();
    if (*baseHash != delta.baseSha256)
        return Fault(DeltaFault::kBaseChanged,
                     "the installed copy is not the patch's base (its SHA-256 differs)")
            .In(installedPath);

    platform::AtomicFile out;
    out.SyncWith(control.batch);
    if (!out.Open(installedPath))
        return out.error();
    trust::Sha256 targetHash;
    const PatchReader read = [&](uint8_t* data, size_t size) {
        return ReadSome(patch.get(), data, size, patchPath);
    };
    const TargetWriter write = [&](const uint8_t* data, size_t size) -> platform::Status {
        // Hashes the pieces on their way to the temporary, so the rebuilt file need not be read
        // back.
        targetHash.Update(data, size);
        if (!out.Write(data, size))
            return out.error();
        return {};
    };
    if (auto s = DecodeDelta(base->bytes(), read, delta.targetSize, *windowLog, write, control); !s)
        return std::move(s).error().In(installedPath);
    auto digest = targetHash.Final();
    if (!digest)
        return std::move(digest).error();
    // DecodeDelta has already ensured the length, so the content is what remains to be checked,
    // and this must happen before Commit replaces the installed file.
    if (*digest != delta.targetSha256)
        return Fault(DeltaFault::kWrongResult,
                     "the rebuilt file is not the target (its SHA-256 differs)")
            .In(installedPath);
    // The argument is true only without a batch: then the file is synced here, otherwise the batch
    // does it later.
    if (!out.Commit(control.batch == nullptr))
        return out.error();
    return {};
}

}  // namespace delta
