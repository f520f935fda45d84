/*
 * Builds a zstd patch by compressing the target with the whole base file as its prefix, so that
 * matching stretches become references into the base. Both files stay mapped for the whole run,
 * and base, target and patch are hashed from the same bytes that the compressor reads or writes.
 * The output goes through PatchOut, which deletes its file on destruction unless Keep has
 * succeeded, so an early return needs no cleanup of its own.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer: no copy of the target
#include "publish/deltamake.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "delta/delta.h"
#include "delta/deltafile.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

platform::Error ZstdError(size_t code, const std::string& doing) {
    return platform::Error(Kind::kBadData, doing + ": zstd: " + ZSTD_getErrorName(code));
}

// The patch file being written, removed unless kept.
class PatchOut {
  public:
    explicit PatchOut(std::string path) : path_(std::move(path)) {}
    // created_ is set only once the exclusive open has succeeded, so a file that was there before,
    // and made Create fail, is not deleted here.
    ~PatchOut() {
        if (fd_ >= 0)
            close(fd_);
        if (!kept_ && created_)
            unlink(path_.c_str());
    }
    PatchOut(const PatchOut&) = delete;
    PatchOut& operator=(const PatchOut&) = delete;

    platform::Status Create() {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return platform::Error::FromErrno(errno, "creating " + path_);
        created_ = true;
        return {};
    }
    // Hash and size are taken from the buffer as it is written, so the patch need not be read
    // again. After a failed write they no longer match the file, and the patch must be dropped.
    platform::Status Write(const void* data, size_t size) {
        hash_.Update(data, size);
        size_ += size;
        return delta::WriteFully(fd_, data, size, path_);
    }
    // Synced before it is kept: a list may name it as soon as this returns.
    platform::Expected<trust::FileHash> Keep() {
        if (fsync(fd_) != 0)
            return platform::Error::FromErrno(errno, "syncing " + path_);
        // The descriptor is forgotten before it is closed, because the destructor must not close
        // it a second time even when close reports an error.
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            return platform::Error::FromErrno(errno, "closing " + path_);
        auto digest = hash_.Final();
        if (!digest)
            return std::move(digest).error();
        // Set last: a failed sync, close or digest still leaves the file to be removed.
        kept_ = true;
        return trust::FileHash{size_, *digest};
    }
    uint64_t size() const { return size_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
    trust::Sha256 hash_;
    uint64_t size_ = 0;
};

platform::Status Set(ZSTD_CCtx* cctx, ZSTD_cParameter param, int value, const char* what) {
    const size_t r = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(r))
        return ZstdError(r, std::string("setting ") + what);
    return {};
}

}  // namespace

bool IsDeltaLevel(int level) {
    return level >= 1 && level <= ZSTD_maxCLevel();
}

platform::Expected<MadeDelta> MakeDelta(const std::string& basePath, const std::string& targetPath,
                                        const std::string& patchPath,
                                        const DeltaMakeOptions& options) {
    if (!IsDeltaLevel(options.level))
        return platform::Error(Kind::kBadData, "level " + std::to_string(options.level) +
                                                   " is not one of zstd's 1 to " +
                                                   std::to_string(ZSTD_maxCLevel()));
    auto base = delta::MappedFile::Open(basePath);
    if (!base)
        return std::move(base).error();
    auto target = delta::MappedFile::Open(targetPath);
    if (!target)
        return std::move(target).error();
    // The window has to span the larger of the two files; no value means that zstd has no window
    // that large.
    const auto windowLog = delta::DeltaWindowLog(base->size(), target->size());
    if (!windowLog)
        return platform::Error(Kind::kBadData,
                               std::to_string(std::max(base->size(), target->size())) +
                                   " bytes: beyond zstd's largest window, so no patch can "
                                   "reach across the file")
            .In(targetPath);

    MadeDelta made;
    base->AdviseSequential();
    auto baseHash = delta::HashSpan(base->bytes(), options.cancelled);
    if (!baseHash)
        return std::move(baseHash).error();
    made.base = {base->size(), *baseHash};

    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx)
        return platform::Error(Kind::kOutOfMemory, "out of memory for the zstd compressor");
    ZSTD_CCtx* c = cctx.get();
    // The list is built before the loop starts, so all five settings are attempted and the first
    // failure in this order is reported.
    for (auto s :
         {Set(c, ZSTD_c_compressionLevel, options.level, "the level"),
          Set(c, ZSTD_c_windowLog, *windowLog, "the window"),
          Set(c, ZSTD_c_enableLongDistanceMatching, ZSTD_ps_enable, "long-distance matching"),
          Set(c, ZSTD_c_checksumFlag, 1, "the checksum"),
          Set(c, ZSTD_c_contentSizeFlag, 1, "the content size")}) {
        if (!s)
            return std::move(s).error();
    }
    // Without it zstd would copy the target into a window buffer of its own; a
    // library that lacks it only costs that memory.
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1);
    // zstd checks this size against the bytes it consumes and, with the content size flag, stores
    // it in the frame header.
    size_t r = ZSTD_CCtx_setPledgedSrcSize(c, target->size());
    // The prefix is referenced, not copied, so `base` must stay mapped until the frame is
    // finished, and it holds for this one frame only. An empty base sets no prefix, and the patch
    // is then an ordinary compressed file.
    if (!ZSTD_isError(r) && base->size() > 0)
        r = ZSTD_CCtx_refPrefix(c, base->bytes().data(), base->bytes().size());
    if (ZSTD_isError(r))
        return ZstdError(r, "setting up the compressor");

    PatchOut out(patchPath);
    if (auto s = out.Create(); !s)
        return std::move(s).error();
    target->AdviseSequential();
    trust::Sha256 targetHash;
    std::vector<uint8_t> buf(ZSTD_CStreamOutSize());
    const std::span<const uint8_t> src = target->bytes();
    // The stable input setting requires that every call sees this same buffer, so `in` is set up
    // once with the whole target and only its pos moves.
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    do {
        if (options.cancelled && options.cancelled())
            return platform::Error::Cancelled();
        const size_t before = in.pos;
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        // With ZSTD_e_end the result is zero once the frame is complete and flushed; until then
        // the call is repeated with an emptied output buffer.
        r = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
        if (ZSTD_isError(r))
            return ZstdError(r, "making the patch").In(targetPath);
        // Hashes just the stretch consumed by this call. If pos goes from 0 to 131072, those
        // 131072 bytes are added; a call that only flushes adds none.
        targetHash.Update(src.data() + before, in.pos - before);
        if (auto s = out.Write(buf.data(), o.pos); !s)
            return std::move(s).error();
        // Tested after the write, so the file may pass the limit by up to one buffer before it is
        // given up. The target and patch hashes in `made` stay unset on this path.
        if (out.size() > options.sizeLimit) {
            made.withinLimit = false;
            return made;  // `out` removes the partial patch
        }
    } while (r != 0);

    auto digest = targetHash.Final();
    if (!digest)
        return std::move(digest).error();
    made.target = {target->size(), *digest};
    auto patch = out.Keep();
    if (!patch)
        return std::move(patch).error();
    made.patch = *patch;
    return made;
}

}  // namespace publish
