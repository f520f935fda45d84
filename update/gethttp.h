// Downloads one patch file over HTTP(S) into the installation tree.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstdint>

#include "platform/error.h"
#include "update/httpclient.h"
#include "update/sha256.h"

class IPatchWindow;
namespace platform {
class DurableBatch;
}
namespace trust {
struct ListedFile;
}
namespace transfer {
class DownloadObserver;
class TransferPool;
}  // namespace transfer
class FileReceiver;

// The per-file progress bar that a download moves (control 1007 of the window).
struct ProgressBarRef {
    IPatchWindow* window = nullptr;
    int id = 0;
    void SetPos(int pos) const;
};

// A download that arrived complete and passed its checks (size and SHA-256 when
// listed) where it landed, a kept part or a temporary beside its target, and is
// not in place yet. Dropped unplaced, the temporary goes; a finished part stays
// for the next run unless discarded.
class StagedDownload {
  public:
    ~StagedDownload();
    StagedDownload(const StagedDownload&) = delete;
    StagedDownload& operator=(const StagedDownload&) = delete;

    // Renames it into place (made durable by the batch the download was given).
    platform::Status Place();
    // Removes it, kept part included: it will not be used.
    void Discard();
    const std::string& localPath() const { return localPath_; }
    // The SHA-256 of a file no list describes, hashed as it arrived whole; none
    // for a listed or resumed file.
    const std::optional<trust::Digest>& landedSha256() const;

  private:
    friend class CGetHttp;
    StagedDownload() = default;
    std::string localPath_;
    std::unique_ptr<FileReceiver> receiver_;
};

// Servers holding the same files as the base URL, tried in order when a file
// fails there.
struct MirrorSet {
    std::string base;                  // the manifest's folder
    std::vector<std::string> mirrors;  // base URLs ending in '/'
};

class CGetHttp {
  public:
    CGetHttp();
    virtual ~CGetHttp();
    CGetHttp(const CGetHttp&) = delete;
    CGetHttp& operator=(const CGetHttp&) = delete;

    // Fetches `url` into `localPath` (relative to the installation directory, '/'
    // between directories). The file is replaced only by a complete body; on any
    // failure the old file is left as it was. Succeeds when the file is in place or
    // nothing had to be fetched (an announced length of 0, guilds.txt of the
    // announced size). Fails with why: the server could not be reached or broke
    // off (libcurl's words), answered with a status that is no file, sent what was
    // not asked for (a part, an encoded body), the local file could not be written
    // (a full disk says so), or g_bPatchActive became 0 (Error::Cancelled()).
    // With `expected` (the signed list's entry for the file) the bytes must be
    // exactly the listed ones: the transfer stops as soon as more arrive than
    // listed, and a body of another size or SHA-256 is never put in place
    // (Error::Kind::kNotPublished). Nothing is then skipped as "already there".
    // Requests carry Cache-Control and Pragma "no-cache" unless `expected` is
    // given; a listed file whose bytes are refused is asked for once more with
    // them, past any cache, before the download fails.
    platform::Status Download(const char* url, const char* localPath, ProgressBarRef progressBar,
                              const trust::ListedFile* expected = nullptr);

    // Download up to its checks: the file is left staged, not in place. Fails as
    // Download does.
    platform::Expected<std::unique_ptr<StagedDownload>> Stage(const char* url,
                                                              const char* localPath,
                                                              ProgressBarRef progressBar,
                                                              const trust::ListedFile* expected);

    // Download as the worker has always called it: 1 when the file is in place,
    // when nothing had to be fetched, or when the download was cancelled; 0 when
    // it failed. LastError() then says why.
    int DownloadFile(const char* url, const char* localPath, ProgressBarRef progressBar);

    // Why the last Download or DownloadFile did not succeed; empty after a success.
    const std::optional<platform::Error>& LastError() const { return lastError_; }
    // After a Download that succeeded: StagedDownload::landedSha256 of its file.
    const std::optional<trust::Digest>& LastLandedSha256() const { return lastLandedSha256_; }

    // Number of new connections opened by this object so far (for tests).
    long ConnectionsOpened() const { return client_.ConnectionsOpened(); }

    // Files fetched from now on are made durable by `batch` (nullptr: not at all,
    // for a file that is only passing through, such as an archive).
    void SetDurableBatch(platform::DurableBatch* batch) { pBatch = batch; }

    // Told of each download's bytes from now on (nullptr: nobody).
    void SetObserver(transfer::DownloadObserver* observer) { observer_ = observer; }

    // Besides the closing window, `stop` returning true cancels downloads.
    void SetStop(std::function<bool()> stop) { stop_ = std::move(stop); }

    // A file under `set.base` that fails there (no connection, a status, a stall,
    // bytes other than listed) is fetched from each mirror in turn, after a short
    // pause, before the download fails with the base URL's reason.
    void SetMirrors(MirrorSet set) { mirrors_ = std::move(set); }

    // Requests run in `pool`, sharing its connections (see HttpClient::UsePool).
    void UsePool(transfer::TransferPool* pool) { client_.UsePool(pool); }

  private:
    platform::Expected<std::unique_ptr<StagedDownload>> Fetch(const char* url,
                                                              const char* localPath,
                                                              ProgressBarRef progressBar,
                                                              const trust::ListedFile* expected);
    // From one server, with one more request past caches after refused bytes.
    platform::Expected<std::unique_ptr<StagedDownload>> FetchFrom(
        const char* url, const char* localPath, ProgressBarRef progressBar,
        const trust::ListedFile* expected);
    // One fetch; `noCache` forbids caches on the way to answer it.
    platform::Expected<std::unique_ptr<StagedDownload>> FetchOnce(const char* url,
                                                                  const char* localPath,
                                                                  ProgressBarRef progressBar,
                                                                  const trust::ListedFile* expected,
                                                                  bool noCache);
    bool Stopped() const;
    // False when stopped meanwhile.
    bool PauseUnlessStopped(int64_t millis) const;

    HttpClient client_;  // one handle for every file: its connection is reused
    platform::DurableBatch* pBatch = nullptr;
    transfer::DownloadObserver* observer_ = nullptr;
    std::optional<platform::Error> lastError_;
    std::optional<trust::Digest> lastLandedSha256_;
    std::function<bool()> stop_;
    MirrorSet mirrors_;
};

// Creates every directory named by a prefix of `path` that ends just before a '/'.
void MakeDirsForPath(const char* path);

// The connect limit and how long a transfer may stay below the low-speed limit
// (HttpLimits) before it fails, in seconds.
void SetHttpTimeouts(long connectSeconds, long stallSeconds);
