#include "transfer/gethttp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/installdir.h"
#include "platform/log.h"
#include "transfer/filereceiver.h"
#include "transfer/partmend.h"
#include "transfer/partstore.h"
#include "transfer/progresssink.h"
#include "trust/signedlist.h"

using transfer::FetchRequest;
using transfer::FileReceiver;
using transfer::HttpClient;
using transfer::Landed;
using transfer::StagedDownload;

namespace {
// Every cache on the way must ask the origin: without a listed hash nothing else
// tells a stale copy from the published file.
const std::vector<std::string> kNoCache = {"Cache-Control: no-cache", "Pragma: no-cache"};

// Pauses before each mirror, doubling: a server that just failed may be busy, and
// every launcher failing over at once should not hit the next one together.
constexpr int64_t kFirstMirrorPauseMs = 250;
constexpr int64_t kLongestMirrorPauseMs = 2000;

// A failure another server may not have: the server could not be reached or broke
// off, answered with a status, or sent what was not asked for. A local one (a full
// disk, a file that cannot be written) or a cancel is the same everywhere.
bool ServerFailed(const platform::Error& why) {
    using Kind = platform::Error::Kind;
    return why.kind() == Kind::kNetwork || why.kind() == Kind::kHttpStatus ||
           why.kind() == Kind::kNotPublished || why.kind() == Kind::kBadData;
}
}  // namespace

CGetHttp::CGetHttp() : client_(platform::ProgramBaseName(), {"Accept: */*"}) {}

CGetHttp::~CGetHttp() = default;

transfer::StagedDownload::~StagedDownload() = default;

platform::Expected<transfer::Landed> transfer::StagedDownload::Place() {
    if (platform::Status placed = receiver_->Place(); !placed)
        return std::move(placed).error();
    transfer::Landed landed;
    landed.path = localPath_;
    if (const std::optional<uint64_t>& size = receiver_->landedSize()) {
        landed.fetched = true;
        landed.size = *size;
        landed.sha256 =
            expected_ ? std::optional<trust::Digest>(expected_->sha256) : receiver_->landedSha256();
    }
    return landed;
}

void transfer::StagedDownload::Discard() {
    receiver_->Discard();
}

platform::Expected<transfer::Landed> CGetHttp::Download(const FetchRequest& request) {
    Staged staged = Fetch(request);
    if (!staged)
        return std::move(staged).error();
    return (*staged)->Place();
}

platform::Expected<std::unique_ptr<transfer::StagedDownload>> CGetHttp::Stage(
    const FetchRequest& request) {
    return Fetch(request);
}

// A download that fails is tried again in five layers, innermost last:
//  1. the player's Retry: the patch worker offers it in a box once everything
//     below has failed, and then asks for the file again (repair instead fails the
//     files it was to bring back, and the delta step falls back to the whole file);
//  2. waits (Fetch): a failure that may pass on its own (a drop, a stall, no
//     answer, a refused connection, a 5xx) is tried again after 2, 4 and 8 s, told
//     to the progress sink; a kept part lets each try resume;
//  3. mirrors (FetchEverywhere): a file under the base URL that failed there for a reason of
//     the server's is fetched from each server the signed list names, in turn,
//     after a pause that doubles;
//  4. past caches (FetchFrom): on each server, a listed file whose bytes were
//     refused is asked for once more with no-cache, in case a cache held other
//     bytes;
//  5. part restart (FetchOnce): on each request, a kept part the server cannot
//     continue, or one that put together another file than the listed one, is
//     dropped and the whole file asked for once more.
// A cancel ends every layer at once. Layers 2 to 5 never retry a local failure (a
// full disk, a file that cannot be written): another server or request would not
// help.
CGetHttp::Staged CGetHttp::Fetch(const FetchRequest& request) {
    transfer::ProgressSink* const progress = request.progress;
    transfer::Retrier retrier(
        transfer::GetHttpLimits().retryWaitMs,
        [progress](const transfer::RetryWait& wait) {
            if (progress)
                progress->OnRetryWait(wait);
        },
        request.stop);
    return transfer::WithRetries(retrier, request.url, [&] { return FetchEverywhere(request); });
}

CGetHttp::Staged CGetHttp::FetchEverywhere(const FetchRequest& request) {
    const std::string& url = request.url;
    Staged staged = FetchFrom(url, request);
    const std::string_view base = mirrors_.base;
    if (staged || mirrors_.mirrors.empty() || base.empty() ||
        std::string_view(url).substr(0, base.size()) != base || !ServerFailed(staged.error()))
        return staged;
    const std::string rest = url.substr(base.size());
    int64_t pause = kFirstMirrorPauseMs;
    // A mirror that sent other bytes than the listed ones did more than lack the
    // file: the first such is told beside the base URL's reason (short enough for a
    // box's line; the log has its details).
    std::optional<std::string> wrongBytes;
    for (const std::string& mirror : mirrors_.mirrors) {
        if (!PauseUnlessStopped(pause, request.stop))
            return platform::Error::Cancelled();
        pause = std::min<int64_t>(pause * 2, kLongestMirrorPauseMs);
        const std::string other = mirror + rest;
        platform::Log("%s failed: %s; trying %s", url.c_str(), staged.error().Message().c_str(),
                      other.c_str());
        Staged got = FetchFrom(other, request);
        if (got)
            return got;
        if (!ServerFailed(got.error()))
            return got;
        platform::Log("%s: %s", other.c_str(), got.error().Message().c_str());
        if (!wrongBytes && got.error().kind() == platform::Error::Kind::kNotPublished)
            wrongBytes = other;
    }
    if (wrongBytes)
        return platform::Error(platform::Error::Kind::kNotPublished,
                               staged.error().Message() + "; " + *wrongBytes +
                                   " sent other bytes than the listed ones");
    return staged;  // the base URL's reason
}

bool CGetHttp::PauseUnlessStopped(int64_t millis, const transfer::StopToken& stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (std::chrono::steady_clock::now() < until) {
        if (stop.Stopped())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !stop.Stopped();
}

CGetHttp::Staged CGetHttp::FetchFrom(const std::string& url, const FetchRequest& request) {
    const trust::ListedFile* expected = request.expected;
    // A file whose hash is listed may come from a cache: its bytes are checked. A
    // cache that holds other bytes is passed once, with the origin asked afresh.
    Staged staged = FetchOnce(url, request, !expected);
    if (!staged && expected && staged.error().kind() == platform::Error::Kind::kNotPublished &&
        !request.stop.Stopped()) {
        platform::Log("%s: %s; asking past any cache", url.c_str(),
                      staged.error().Message().c_str());
        staged = FetchOnce(url, request, true);
    }
    return staged;
}

CGetHttp::Staged CGetHttp::FetchOnce(const std::string& url, const FetchRequest& request,
                                     bool noCache) {
    // The first request made elsewhere (StartFirst) stands for this one's first.
    std::optional<transfer::FirstRequest> first = std::move(first_);
    first_.reset();
    if (first && url != request.url)
        first.reset();
    if (first && first->checked)
        return std::move(*first->checked);
    if (request.stop.Stopped())
        return platform::Error::Cancelled();
    transfer::PartStore store;
    const bool viaPart = ViaPart(request, url, store);
    // Kept bytes that block hashes can vouch for are checked before the rest is
    // asked for. A part that holds the whole file (one pre-loaded, say) needs no
    // request: its whole SHA-256 decides, without the block file.
    if (viaPart && !first && request.expected && request.expected->blocks) {
        const trust::ListedFile& listed = *request.expected;
        if (auto part = store.Open(url, {listed.size, listed.sha256});
            part && (*part)->offset() > 0 && (*part)->offset() < listed.size)
            transfer::MendKeptPart(client_, rangeMemo_, url, **part, listed, request.stop);
    }
    // A second attempt, once: after a kept part that could not be continued, or
    // that put together a file other than the listed one.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<transfer::StagedDownload> staged;
        platform::Status got;
        bool whole = false;
        if (attempt == 0 && first) {
            staged = std::move(first->staged);
            got = std::move(first->got);
        } else {
            auto begun = BeginRequest(url, request, noCache, viaPart, store);
            if (!begun)
                return std::move(begun).error();
            staged = std::move(begun->staged);
            whole = begun->whole;
            if (!whole)
                got = client_.Get(url, *staged->receiver_, 0, begun->headers);
        }
        if (auto done =
                Conclude(std::move(staged), std::move(got), whole, attempt == 0, request, url))
            return std::move(*done);
    }
}

// A file of 1 MB or more goes through a kept part, so that a cut download continues
// where its bytes are safely on disk; so does a file of any size that a part holds
// already (a listed one fetched ahead of its release), and one whose request says
// so (partOnly). Without a list only a part kept already is looked for here; a new
// one is made once the response says the file is large and can be resumed.
bool CGetHttp::ViaPart(const FetchRequest& request, const std::string& url,
                       const transfer::PartStore& store) {
    const trust::ListedFile* expected = request.expected;
    return request.partOnly || (expected && expected->size >= transfer::kMinResumableSize) ||
           store.KeptBytes(url) > 0;
}

platform::Expected<CGetHttp::Begun> CGetHttp::BeginRequest(const std::string& url,
                                                           const FetchRequest& request,
                                                           bool noCache, bool viaPart,
                                                           transfer::PartStore& store,
                                                           const platform::Located* located) {
    const trust::ListedFile* expected = request.expected;
    // The receiver keeps a pointer to the name: it lives with the staged download.
    Begun begun;
    begun.staged.reset(new transfer::StagedDownload);
    transfer::StagedDownload& staged = *begun.staged;
    staged.localPath_ = request.localPath;
    staged.expected_ = expected;
    const char* localPath = staged.localPath_.c_str();
    if (request.progress)
        request.progress->OnDownloadBegin();

    int64_t localSize = 0;
    if (!expected && std::strcmp(localPath, "guilds.txt") == 0) {
        localSize = -1;
        if (FILE* f = platform::OpenFile(localPath, "rb")) {
            struct stat st;
            if (fstat(fileno(f), &st) == 0)
                localSize = st.st_size;
            std::fclose(f);
        }
    }
    if (request.partOnly && !expected)
        return platform::Error(platform::Error::Kind::kBadData,
                               "a file kept in a part needs its listed size and SHA-256")
            .In(url);
    transfer::PartExpect expect;
    if (expected)
        expect = {expected->size, expected->sha256};
    std::unique_ptr<transfer::Part> part;
    if (viaPart) {
        if (auto opened = store.Open(url, expect); opened)
            part = std::move(*opened);
        else if (request.partOnly)
            return std::move(opened).error();
        else
            platform::Log("%s: no part kept: %s", url.c_str(), opened.error().Message().c_str());
    }
    uint64_t offset = 0;
    if (noCache)
        begun.headers = kNoCache;
    if (part && part->offset() > 0) {
        if (expected && part->offset() == expected->size) {
            begun.whole = true;
            offset = part->offset();
        } else if (part->Resumable()) {
            offset = part->offset();
            begun.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
            if (!part->validator().IfRange().empty())
                begun.headers.push_back("If-Range: " + part->validator().IfRange());
            platform::Log("%s: resuming at %llu bytes", url.c_str(),
                          static_cast<unsigned long long>(offset));
        } else if (auto restarted = part->Restart({}); !restarted) {
            return std::move(restarted).error();
        }
    }
    // On failure the temporary goes with the receiver; the old file stays. The
    // run's progress follows the whole file's bytes.
    staged.receiver_ =
        std::make_unique<FileReceiver>(url, localPath, request.progress, request.stop, localSize,
                                       request.batch, expected, std::move(part), offset);
    if (located)
        staged.receiver_->UseLocated(*located);
    if (begun.whole)
        staged.receiver_->TakeKeptPart();
    return begun;
}

std::optional<CGetHttp::Staged> CGetHttp::Conclude(std::unique_ptr<transfer::StagedDownload> staged,
                                                   platform::Status got, bool whole,
                                                   bool firstRequest, const FetchRequest& request,
                                                   const std::string& url) {
    FileReceiver& receiver = *staged->receiver_;
    if (!whole && !got) {
        receiver.Keep();
        if (receiver.startOver() && firstRequest && !got.error().IsCancelled() &&
            !request.stop.Stopped()) {
            platform::Log("%s: %s; fetching the whole file", url.c_str(),
                          got.error().Message().c_str());
            return std::nullopt;
        }
        return Staged(std::move(got).error());
    }
    platform::Status checked = receiver.Check();
    if (!checked && receiver.resumedMismatch() && firstRequest) {
        platform::Log("%s: %s; fetching the whole file again", url.c_str(),
                      checked.error().Message().c_str());
        return std::nullopt;
    }
    if (!checked)
        return Staged(std::move(checked).error());
    return Staged(std::move(staged));
}

bool CGetHttp::FitsFirstRequest(const FetchRequest& request) {
    const std::string& url = request.url;
    return !ViaPart(request, url, transfer::PartStore());
}

void CGetHttp::StartFirst(const FetchRequest& request,
                          std::function<void(transfer::FirstRequest)> done) {
    transfer::PartStore store;
    auto begun = request.stop.Stopped() ? platform::Expected<Begun>(platform::Error::Cancelled())
                                        : BeginRequest(request.url, request, !request.expected,
                                                       false, store, request.located);
    if (!begun) {
        transfer::FirstRequest first;
        first.checked = std::move(begun).error();
        done(std::move(first));
        return;
    }
    transfer::StagedDownload* staged = begun->staged.release();
    client_.Start(request.url, *staged->receiver_, begun->headers,
                  [staged, done = std::move(done)](platform::Status got) {
                      transfer::FirstRequest first;
                      first.staged.reset(staged);
                      first.got = std::move(got);
                      done(std::move(first));
                  });
}

std::optional<std::unique_ptr<transfer::StagedDownload>> CGetHttp::FinishFirst(
    transfer::FirstRequest& first) {
    if (first.checked || !first.got || first.staged->receiver_->partUsed())
        return std::nullopt;
    if (platform::Status checked = first.staged->receiver_->Check(); !checked) {
        first.checked = std::move(checked).error();
        return std::nullopt;
    }
    return std::move(first.staged);
}

platform::Expected<std::unique_ptr<transfer::StagedDownload>> CGetHttp::Stage(
    const FetchRequest& request, transfer::FirstRequest first) {
    first_ = std::move(first);
    Staged staged = Fetch(request);
    first_.reset();
    return staged;
}
