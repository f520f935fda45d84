#include "update/gethttp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/installdir.h"
#include "update/contentcheck.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/signedlist.h"
#include "update/transferstatus.h"

namespace {

constexpr int64_t kAssumedLength = 1048576;  // when the server announces none

// The body of one download, on its way into `localPath`.
class FileReceiver : public HttpReceiver {
  public:
    FileReceiver(const char* localPath, ProgressBarRef bar, int64_t localSize,
                 platform::DurableBatch* batch, const trust::ListedFile* expected)
        : localPath_(localPath), bar_(bar), localSize_(localSize) {
        file_.SyncWith(batch);
        if (expected)
            check_.emplace(expected->size, expected->sha256);
    }

    platform::Expected<Next> OnResponse(const HttpResponse& response) override {
        // Anything but a file (an error page, an authentication demand) is a
        // failure and leaves no file behind.
        const long status = response.status();
        if (status != 200 && status != 206)
            return HttpStatusError(status);
        // Nothing asks for a range, so a 206 must still carry the whole file; a part
        // of it put in place would be recorded as installed.
        if (status == 206) {
            if (platform::Status whole = CoversWholeFile(response); !whole)
                return std::move(whole).error();
        }
        const int64_t announced = response.contentLength();
        const int64_t contentLength = announced >= 0 ? announced : kAssumedLength;
        if (check_) {
            // The listed bytes are the file: an announced length that differs is
            // refused before a byte is written, and no short cut keeps an old file.
            if (announced >= 0 && static_cast<uint64_t>(announced) != check_->size())
                return platform::Error(platform::Error::Kind::kNotPublished,
                                       "its contents were not the published ones (the server "
                                       "announced " +
                                           std::to_string(announced) + " bytes, the list " +
                                           std::to_string(check_->size()) + ")");
        } else {
            if (contentLength == 0)
                return Next::kEnough;
            if (localSize_ != 0 && (contentLength <= 0 || contentLength == localSize_))
                return Next::kEnough;
        }
        // A name ending in '/' (a server name ending in '_') names a directory: its
        // directories are made and no file can be written there.
        const size_t len = std::strlen(localPath_);
        if (len > 0 && localPath_[len - 1] == '/') {
            MakeDirsForPath(localPath_);
            return platform::Error::FromErrno(EISDIR, std::string("creating ") + localPath_);
        }
        if (!file_.Open(localPath_)) {
            MakeDirsForPath(localPath_);
            if (!file_.Open(localPath_))
                return file_.error();
        }
        step_ = std::max<int64_t>(contentLength / 32, 1);
        return Next::kMore;
    }

    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        if (g_bPatchActive.load() == 0)
            return platform::Error::Cancelled();
        // Never more than listed: an endless body is cut off here, not on a full disk.
        if (check_ && !check_->Add(data, size))
            return check_->Finish().error();
        if (!file_.Write(data, size))
            return file_.error();
        total_ += static_cast<int64_t>(size);
        const int64_t position = total_ / step_;
        if (position != lastPosition_ && g_bPatchActive.load() != 0) {
            lastPosition_ = position;
            bar_.SetPos(static_cast<int>(std::min<int64_t>(position, INT32_MAX)));
        }
        return Next::kMore;
    }

    bool Cancelled() const override { return g_bPatchActive.load() == 0; }

    // After a complete body: puts the file in place. Durability is left to the
    // batch, which the worker flushes before it records a version; a kill can
    // still never leave a torn target.
    platform::Status Commit() {
        if (check_) {
            if (platform::Status same = check_->Finish(); !same)
                return same;  // the temporary goes with the receiver
        }
        if (!file_.is_open())
            return {};  // nothing had to be fetched
        if (!file_.Commit(false))
            return file_.error();
        return {};
    }

  private:
    // Content-Range of a 206: "bytes 0-<n-1>/<n>".
    static platform::Status CoversWholeFile(const HttpResponse& response) {
        const std::vector<std::string> range = response.Header("Content-Range");
        unsigned long long first = 1, last = 0, size = 0;
        char end = 0;
        if (range.size() == 1 &&
            std::sscanf(range[0].c_str(), "bytes %llu-%llu/%llu%c", &first, &last, &size, &end) ==
                3 &&
            first == 0 && last + 1 == size)
            return {};
        return platform::Error(platform::Error::Kind::kBadData,
                               "the server sent a part of the file (" +
                                   (range.empty() ? std::string("no Content-Range")
                                                  : "Content-Range: " + range[0].substr(0, 60)) +
                                   "), which nothing asked for");
    }

    const char* localPath_;
    ProgressBarRef bar_;
    int64_t localSize_;  // nonzero only for guilds.txt
    std::optional<trust::ContentCheck> check_;
    platform::AtomicFile file_;
    int64_t step_ = 1;
    int64_t total_ = 0;
    int64_t lastPosition_ = 0;
};

}  // namespace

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

CGetHttp::CGetHttp()
    : client_(platform::ProgramBaseName(),
              {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"}) {}

CGetHttp::~CGetHttp() = default;

platform::Status CGetHttp::Download(const char* url, const char* localPath,
                                    ProgressBarRef progressBar, const trust::ListedFile* expected) {
    platform::Status result = Fetch(url, localPath, progressBar, expected);
    if (result)
        lastError_.reset();
    else
        lastError_ = result.error();
    return result;
}

int CGetHttp::DownloadFile(const char* url, const char* localPath, ProgressBarRef progressBar) {
    const platform::Status result = Download(url, localPath, progressBar);
    return result || result.error().IsCancelled() ? 1 : 0;
}

platform::Status CGetHttp::Fetch(const char* url, const char* localPath, ProgressBarRef progressBar,
                                 const trust::ListedFile* expected) {
    if (g_bPatchActive.load() == 0)
        return platform::Error::Cancelled();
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
    // On failure the temporary goes with `receiver`; the old file stays.
    FileReceiver receiver(localPath, progressBar, localSize, pBatch, expected);
    // The run's progress line follows the file's bytes.
    transfer::ObservedReceiver observed(receiver, observer_);
    if (platform::Status got = client_.Get(url, observed); !got)
        return got;
    return receiver.Commit();
}
