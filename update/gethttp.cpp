#include "update/gethttp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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
#include "update/filereceiver.h"
#include "update/launcherstate.h"
#include "update/partstore.h"
#include "update/patchwindow.h"
#include "update/signedlist.h"
#include "update/transferstatus.h"

void SetHttpTimeouts(long connectSeconds, long stallSeconds) {
    HttpLimits limits = GetHttpLimits();
    limits.connectSeconds = connectSeconds;
    limits.lowSpeedSeconds = stallSeconds;
    SetHttpLimits(limits);
}

void ProgressBarRef::SetPos(int pos) const {
    if (window)
        window->SetProgressPos(id, pos);
}

void MakeDirsForPath(const char* path) {
    const char* last = std::strrchr(path, '/');
    if (last && last != path)
        platform::MakeDirs(std::string_view(path, static_cast<size_t>(last - path)));
}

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

StagedDownload::~StagedDownload() = default;

platform::Status StagedDownload::Place() {
    return receiver_->Place();
}

void StagedDownload::Discard() {
    receiver_->Discard();
}

const std::optional<trust::Digest>& StagedDownload::landedSha256() const {
    return receiver_->landedSha256();
}

bool CGetHttp::Stopped() const {
    return g_bPatchActive.load() == 0 || (stop_ && stop_());
}

platform::Status CGetHttp::Download(const char* url, const char* localPath,
                                    ProgressBarRef progressBar, const trust::ListedFile* expected) {
    lastLandedSha256_.reset();
    auto staged = Fetch(url, localPath, progressBar, expected);
    platform::Status result = staged ? (*staged)->Place() : platform::Status(staged.error());
    if (result) {
        lastError_.reset();
        lastLandedSha256_ = (*staged)->landedSha256();
    } else {
        lastError_ = result.error();
    }
    return result;
}

platform::Expected<std::unique_ptr<StagedDownload>> CGetHttp::Stage(
    const char* url, const char* localPath, ProgressBarRef progressBar,
    const trust::ListedFile* expected) {
    auto staged = Fetch(url, localPath, progressBar, expected);
    if (staged)
        lastError_.reset();
    else
        lastError_ = staged.error();
    return staged;
}

int CGetHttp::DownloadFile(const char* url, const char* localPath, ProgressBarRef progressBar) {
    const platform::Status result = Download(url, localPath, progressBar);
    return result || result.error().IsCancelled() ? 1 : 0;
}

platform::Expected<std::unique_ptr<StagedDownload>> CGetHttp::Fetch(
    const char* url, const char* localPath, ProgressBarRef progressBar,
    const trust::ListedFile* expected) {
    auto staged = FetchFrom(url, localPath, progressBar, expected);
    const std::string_view base = mirrors_.base;
    if (staged || mirrors_.mirrors.empty() || base.empty() ||
        std::string_view(url).substr(0, base.size()) != base || !ServerFailed(staged.error()))
        return staged;
    const std::string rest = std::string(url).substr(base.size());
    int64_t pause = kFirstMirrorPauseMs;
    // A mirror that sent other bytes than the listed ones did more than lack the
    // file: the first such is told beside the base URL's reason (short enough for a
    // box's line; the log has its details).
    std::optional<std::string> wrongBytes;
    for (const std::string& mirror : mirrors_.mirrors) {
        if (!PauseUnlessStopped(pause))
            return platform::Error::Cancelled();
        pause = std::min<int64_t>(pause * 2, kLongestMirrorPauseMs);
        const std::string other = mirror + rest;
        platform::Log("%s failed: %s; trying %s", url, staged.error().Message().c_str(),
                      other.c_str());
        auto got = FetchFrom(other.c_str(), localPath, progressBar, expected);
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

bool CGetHttp::PauseUnlessStopped(int64_t millis) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (std::chrono::steady_clock::now() < until) {
        if (Stopped())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !Stopped();
}

platform::Expected<std::unique_ptr<StagedDownload>> CGetHttp::FetchFrom(
    const char* url, const char* localPath, ProgressBarRef progressBar,
    const trust::ListedFile* expected) {
    // A file whose hash is listed may come from a cache: its bytes are checked. A
    // cache that holds other bytes is passed once, with the origin asked afresh.
    auto staged = FetchOnce(url, localPath, progressBar, expected, !expected);
    if (!staged && expected && staged.error().kind() == platform::Error::Kind::kNotPublished &&
        !Stopped()) {
        platform::Log("%s: %s; asking past any cache", url, staged.error().Message().c_str());
        staged = FetchOnce(url, localPath, progressBar, expected, true);
    }
    return staged;
}

platform::Expected<std::unique_ptr<StagedDownload>> CGetHttp::FetchOnce(
    const char* url, const char* localPath, ProgressBarRef progressBar,
    const trust::ListedFile* expected, bool noCache) {
    if (Stopped())
        return platform::Error::Cancelled();
    // The receiver keeps a pointer to the name: it lives with the staged download.
    std::unique_ptr<StagedDownload> staged(new StagedDownload);
    staged->localPath_ = localPath;
    localPath = staged->localPath_.c_str();
    progressBar.SetPos(0);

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
    // A file of 1 MB or more goes through a kept part, so that a cut download
    // continues where its bytes are safely on disk. Without a list only a part kept
    // already is looked for here; a new one is made once the response says the
    // file is large and can be resumed.
    repair::PartStore store;
    const bool viaPart =
        expected ? expected->size >= repair::kMinResumableSize : store.KeptBytes(url) > 0;
    repair::PartExpect expect;
    if (expected)
        expect = {expected->size, expected->sha256};
    // A second attempt, once: after a kept part that could not be continued, or
    // that put together a file other than the listed one.
    for (int attempt = 0;; ++attempt) {
        staged->receiver_.reset();  // a first attempt's part is closed before it is opened again
        std::unique_ptr<repair::Part> part;
        if (viaPart) {
            if (auto opened = store.Open(url, expect); opened)
                part = std::move(*opened);
            else
                platform::Log("%s: no part kept: %s", url, opened.error().Message().c_str());
        }
        uint64_t offset = 0;
        bool whole = false;
        std::vector<std::string> headers;
        if (noCache)
            headers = kNoCache;
        if (part && part->offset() > 0) {
            if (expected && part->offset() == expected->size) {
                whole = true;
                offset = part->offset();
            } else if (part->Resumable()) {
                offset = part->offset();
                headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
                if (!part->validator().IfRange().empty())
                    headers.push_back("If-Range: " + part->validator().IfRange());
                platform::Log("%s: resuming at %llu bytes", url,
                              static_cast<unsigned long long>(offset));
            } else if (auto restarted = part->Restart({}); !restarted) {
                return std::move(restarted).error();
            }
        }
        // On failure the temporary goes with `receiver`; the old file stays.
        staged->receiver_ = std::make_unique<FileReceiver>(
            url, localPath, progressBar, localSize, pBatch, expected, std::move(part), offset);
        FileReceiver& receiver = *staged->receiver_;
        if (stop_)
            receiver.SetStop(stop_);
        // The run's progress line follows the whole file's bytes.
        transfer::ObservedReceiver observed(receiver, observer_, offset);
        if (whole) {
            receiver.TakeKeptPart();
        } else if (platform::Status got = client_.Get(url, observed, 0, headers); !got) {
            receiver.Keep();
            if (receiver.startOver() && attempt == 0 && !got.error().IsCancelled() && !Stopped()) {
                platform::Log("%s: %s; fetching the whole file", url,
                              got.error().Message().c_str());
                continue;
            }
            return std::move(got).error();
        }
        platform::Status checked = receiver.Check();
        if (!checked && receiver.resumedMismatch() && attempt == 0) {
            platform::Log("%s: %s; fetching the whole file again", url,
                          checked.error().Message().c_str());
            continue;
        }
        if (!checked)
            return std::move(checked).error();
        return staged;
    }
}
