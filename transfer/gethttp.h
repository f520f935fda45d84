// Downloads one patch file over HTTP(S) into the installation tree.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstdint>

#include "platform/error.h"
#include "platform/names.h"
#include "transfer/httpclient.h"
#include "transfer/rangefetch.h"
#include "transfer/stoptoken.h"
#include "trust/sha256.h"

namespace platform {
class DurableBatch;
}
namespace trust {
struct ListedFile;
}
class CGetHttp;

namespace transfer {

class ProgressSink;
class TransferPool;
class FileReceiver;
class PartStore;

// One file to fetch, and what the fetch may use.
struct FetchRequest {
    std::string url;
    // Relative to the installation directory, '/' between directories.
    std::string localPath;
    // The signed list's entry for the file: its bytes must be exactly the listed
    // ones. None for a file no list describes.
    const trust::ListedFile* expected = nullptr;
    // Makes the file durable once it is in place; none for a file that is only
    // passing through (an archive, a delta's patch).
    platform::DurableBatch* batch = nullptr;
    // Told of the bytes as they arrive (during the fetch only); none: nobody.
    ProgressSink* progress = nullptr;
    // The owner's stop: once it says so the download ends with Error::Cancelled().
    StopToken stop;
    // `localPath` as looked up a moment ago, for the first request (StartFirst), so
    // that it is not looked up again; later requests look afresh.
    const platform::Located* located = nullptr;
    // Into a kept part whatever its size, never beside its target: a file fetched
    // ahead of its release (a pre-load), which CGetHttp::Stage leaves in its part.
    // Needs `expected`.
    bool partOnly = false;
};

// What a download put in place.
struct Landed {
    std::string path;  // the request's localPath
    // False when nothing had to be fetched (an announced length of 0, guilds.txt of
    // the announced size): the file is as it was, and no size or hash is given.
    bool fetched = false;
    uint64_t size = 0;
    // The bytes' SHA-256: the listed one they were checked against, or for a file no
    // list describes the one hashed as they arrived (whole in one response, or
    // through a kept part); none when it is not known.
    std::optional<trust::Digest> sha256;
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

    // Renames it into place (made durable by the request's batch).
    platform::Expected<Landed> Place();
    // Removes it, kept part included: it will not be used.
    void Discard();
    const std::string& localPath() const { return localPath_; }

  private:
    friend class ::CGetHttp;
    StagedDownload() = default;
    std::string localPath_;
    const trust::ListedFile* expected_ = nullptr;
    std::unique_ptr<FileReceiver> receiver_;
};

// The first request of a fetch, made without waiting (CGetHttp::StartFirst): the
// download as that request left it, and what the request returned. When its
// checks already ran (and failed), `checked` says why.
struct FirstRequest {
    std::unique_ptr<StagedDownload> staged;
    platform::Status got;
    std::optional<platform::Error> checked;
};

// Servers holding the same files as the base URL, tried in order when a file
// fails there.
struct MirrorSet {
    std::string base;                  // the manifest's folder
    std::vector<std::string> mirrors;  // base URLs ending in '/'
};

}  // namespace transfer

class CGetHttp {
  public:
    CGetHttp();
    virtual ~CGetHttp();
    CGetHttp(const CGetHttp&) = delete;
    CGetHttp& operator=(const CGetHttp&) = delete;

    // Fetches `request.url` into `request.localPath`. The file is replaced only by a
    // complete body; on any failure the old file is left as it was. Succeeds with
    // what landed when the file is in place or nothing had to be fetched. Fails
    // with why: the server could not be reached or broke off (libcurl's words),
    // answered with a status that is no file, sent what was not asked for (a part,
    // an encoded body), the local file could not be written (a full disk says so),
    // or the request's stop said so (Error::Cancelled()).
    // With `expected` the bytes must be exactly the listed ones: the transfer stops
    // as soon as more arrive than listed, and a body of another size or SHA-256 is
    // never put in place (Error::Kind::kNotPublished). Nothing is then skipped as
    // "already there". Requests carry Cache-Control and Pragma "no-cache" unless
    // `expected` is given; a listed file whose bytes are refused is asked for once
    // more with them, past any cache, before the download fails.
    platform::Expected<transfer::Landed> Download(const transfer::FetchRequest& request);

    // Download up to its checks: the file is left staged, not in place. Fails as
    // Download does. `request.expected` must outlive the staged download.
    platform::Expected<std::unique_ptr<transfer::StagedDownload>> Stage(
        const transfer::FetchRequest& request);

    // Whether StartFirst may take `request`: a file that goes through no kept part
    // (a listed one under transfer::kMinResumableSize, or one without a list, for
    // which none is kept), so that nothing but the request itself waits.
    static bool FitsFirstRequest(const transfer::FetchRequest& request);
    // Stage's first request, started in the pool (UsePool) without waiting: `done`
    // gets it on the pool's thread once it has ended, and must not wait there. The
    // request's parts must outlive it.
    void StartFirst(const transfer::FetchRequest& request,
                    std::function<void(transfer::FirstRequest)> done);
    // On the pool's thread, after StartFirst: the staged download when the request
    // ended complete and the checks passed; otherwise nothing, and Stage(request,
    // first) goes on from there (the checks' failure, the waits, mirrors, the
    // request once more past caches), as though it had made the request itself.
    static std::optional<std::unique_ptr<transfer::StagedDownload>> FinishFirst(
        transfer::FirstRequest& first);
    platform::Expected<std::unique_ptr<transfer::StagedDownload>> Stage(
        const transfer::FetchRequest& request, transfer::FirstRequest first);

    // Some byte ranges of a listed file, over this object's connection (see
    // transfer::FetchRanges); what it learns of the server (one range a request,
    // no ranges at all) holds for its later fetches.
    platform::Expected<transfer::RangeOutcome> FetchRanges(const transfer::RangeRequest& request) {
        return transfer::FetchRanges(client_, rangeMemo_, request);
    }

    // Number of new connections opened by this object so far (for tests).
    long ConnectionsOpened() const { return client_.ConnectionsOpened(); }

    // A file under `set.base` that fails there (no connection, a status, a stall,
    // bytes other than listed) is fetched from each mirror in turn, after a short
    // pause, before the download fails with the base URL's reason.
    void SetMirrors(transfer::MirrorSet set) { mirrors_ = std::move(set); }

    // Requests run in `pool`, sharing its connections (see transfer::HttpClient::UsePool).
    void UsePool(transfer::TransferPool* pool) { client_.UsePool(pool); }

  private:
    using Staged = platform::Expected<std::unique_ptr<transfer::StagedDownload>>;
    // FetchEverywhere, again after waits while its failure may pass.
    Staged Fetch(const transfer::FetchRequest& request);
    // From the URL, then from each mirror.
    Staged FetchEverywhere(const transfer::FetchRequest& request);
    // From one server (`url`), with one more request past caches after refused bytes.
    Staged FetchFrom(const std::string& url, const transfer::FetchRequest& request);
    // One fetch; `noCache` forbids caches on the way to answer it.
    Staged FetchOnce(const std::string& url, const transfer::FetchRequest& request, bool noCache);
    // One request of FetchOnce set up: where its body goes (`staged`) and the
    // headers it asks with; `whole` when a kept part holds every listed byte and
    // no request is needed.
    struct Begun {
        std::unique_ptr<transfer::StagedDownload> staged;
        std::vector<std::string> headers;
        bool whole = false;
    };
    static bool ViaPart(const transfer::FetchRequest& request, const std::string& url,
                        const transfer::PartStore& store);
    static platform::Expected<Begun> BeginRequest(const std::string& url,
                                                  const transfer::FetchRequest& request,
                                                  bool noCache, bool viaPart,
                                                  transfer::PartStore& store,
                                                  const platform::Located* located = nullptr);
    // What the request came to: the staged download, a failure, or nothing when the
    // whole file is to be asked for once more (only after the first request).
    static std::optional<Staged> Conclude(std::unique_ptr<transfer::StagedDownload> staged,
                                          platform::Status got, bool whole, bool firstRequest,
                                          const transfer::FetchRequest& request,
                                          const std::string& url);
    // False when stopped meanwhile.
    static bool PauseUnlessStopped(int64_t millis, const transfer::StopToken& stop);

    transfer::HttpClient client_;  // one handle for every file: its connection is reused
    transfer::MirrorSet mirrors_;
    // Stage(request, first): taken by the first FetchOnce in place of its first request.
    std::optional<transfer::FirstRequest> first_;
    transfer::RangeMemo rangeMemo_;
};
