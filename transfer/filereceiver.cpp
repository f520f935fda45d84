#include "transfer/filereceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/log.h"
#include "transfer/byteranges.h"
#include "trust/signedlist.h"

void MakeDirsForPath(const char* path) {
    const char* last = std::strrchr(path, '/');
    if (last && last != path)
        platform::MakeDirs(std::string_view(path, static_cast<size_t>(last - path)));
}

namespace transfer {

namespace {

using Kind = platform::Error::Kind;

constexpr int64_t kAssumedLength = 1048576;  // when the server announces none
// libcurl hands the body on in pieces of at most 16 KB; written as they come that
// is one system call per 16 KB, which bounded a fast download on loopback.
constexpr size_t kWriteBuffer = 256 * 1024;

std::string LastHeader(const HttpResponse& response, const char* name) {
    const std::vector<std::string> values = response.Header(name);
    return values.empty() ? std::string() : values.back();
}

// "bytes FIRST-LAST/SIZE", or "bytes */SIZE" on a 416; one such header only.
std::optional<ContentRange> ResponseRange(const HttpResponse& response) {
    const std::vector<std::string> values = response.Header("Content-Range");
    if (values.size() != 1)
        return std::nullopt;
    return ParseContentRange(values[0]);
}

std::string RangeText(const HttpResponse& response) {
    const std::vector<std::string> range = response.Header("Content-Range");
    return range.empty() ? std::string("no Content-Range")
                         : "Content-Range: " + range[0].substr(0, 60);
}

}  // namespace

FileReceiver::FileReceiver(std::string url, const char* localPath, transfer::ProgressSink* progress,
                           transfer::StopToken stop, int64_t localSize,
                           platform::DurableBatch* batch, const trust::ListedFile* expected,
                           std::unique_ptr<transfer::Part> part, uint64_t offset)
    : url_(std::move(url)),
      localPath_(localPath),
      progress_(progress),
      stop_(std::move(stop)),
      localSize_(localSize),
      batch_(batch),
      expected_(expected),
      part_(std::move(part)),
      offset_(part_ ? offset : 0) {
    file_.SyncWith(batch);
}

platform::Error FileReceiver::NotPublished(std::string why) const {
    return platform::Error(Kind::kNotPublished, "its contents were not the published ones" +
                                                    (why.empty() ? "" : " (" + why + ")"));
}

bool FileReceiver::Cancelled() const {
    return stop_.Stopped();
}

void FileReceiver::OnTick() {
    if (progress_)
        progress_->OnDownloadTick();
}

void FileReceiver::TakeKeptPart() {
    complete_ = true;
    partUsed_ = part_ != nullptr;
    resumed_ = true;
    if (progress_)
        progress_->OnDownloadWhole();
}

platform::Expected<HttpReceiver::Next> FileReceiver::OnResponse(const HttpResponse& response) {
    const long status = response.status();
    if (status == 416 && offset_ > 0) {
        // Asked from the end of a part: it may hold the whole file already.
        const std::optional<ContentRange> range = ResponseRange(response);
        if (range && range->unsatisfied && range->size == offset_ &&
            (!expected_ || expected_->size == offset_)) {
            TakeKeptPart();
            return Next::kEnough;
        }
        startOver_ = true;
        if (part_)
            part_->Discard();
        return platform::Error(Kind::kBadData, "the server cannot send the rest of the file (" +
                                                   RangeText(response) + ")");
    }
    // Anything but a file (an error page, an authentication demand) is a failure
    // and leaves no file behind.
    if (status != 200 && status != 206)
        return HttpStatusError(status);
    const int64_t announced = response.contentLength();
    uint64_t from = 0;
    total_ = announced;
    if (status == 206) {
        const std::optional<ContentRange> range = ResponseRange(response);
        const bool asked =
            range && !range->unsatisfied && range->first == offset_ &&
            range->last + 1 == range->size &&
            (announced < 0 || static_cast<uint64_t>(announced) == range->size - range->first);
        if (!asked) {
            // A part of the file nobody asked for would be put together into a
            // file that was never published.
            if (offset_ > 0) {
                startOver_ = true;
                part_->Discard();
            }
            return platform::Error(Kind::kBadData, "the server sent a part of the file (" +
                                                       RangeText(response) +
                                                       "), which nothing asked for");
        }
        from = range->first;
        total_ = static_cast<int64_t>(range->size);
    } else if (offset_ > 0) {
        // The range was ignored, or If-Range found the file changed: the whole file
        // comes, and the part starts over with it.
        platform::Log("%s: the server sent the whole file; the kept part starts over",
                      url_.c_str());
    }
    resumed_ = from > 0;
    if (expected_) {
        // The listed bytes are the file: an announced length that differs is
        // refused before a byte is written, and no short cut keeps an old file.
        if (total_ >= 0 && static_cast<uint64_t>(total_) != expected_->size) {
            if (part_)
                part_->Discard();
            return platform::Error(Kind::kNotPublished,
                                   "its contents were not the published ones (the server "
                                   "announced " +
                                       std::to_string(total_) + " bytes, the list " +
                                       std::to_string(expected_->size) + ")");
        }
    } else if (from == 0) {
        const int64_t contentLength = announced >= 0 ? announced : kAssumedLength;
        if (contentLength == 0 ||
            (localSize_ != 0 && (contentLength <= 0 || contentLength == localSize_))) {
            if (part_)
                part_->Discard();
            return Next::kEnough;
        }
    }
    // A name ending in '/' (a server name ending in '_') names a directory: its
    // directories are made and no file can be written there.
    const size_t len = std::strlen(localPath_);
    if (len > 0 && localPath_[len - 1] == '/') {
        MakeDirsForPath(localPath_);
        return platform::Error::FromErrno(EISDIR, std::string("creating ") + localPath_);
    }
    if (auto opened =
            OpenSink(static_cast<int>(status),
                     transfer::Validator::FromHeaders(LastHeader(response, "ETag"),
                                                      LastHeader(response, "Last-Modified")),
                     announced);
        !opened)
        return std::move(opened).error();
    // A part without a list hashes its bytes itself, kept ones included.
    if (expected_ && from == 0)
        check_.emplace(expected_->size, expected_->sha256);
    else if (!expected_ && from == 0 && !partUsed_)
        streamed_.emplace(total_ > 0 ? static_cast<uint64_t>(total_) : 0);
    received_ = static_cast<int64_t>(from);
    if (progress_)
        progress_->OnDownloadStart(total_, received_);
    return Next::kMore;
}

platform::Status FileReceiver::OpenSink(int status, const transfer::Validator& validator,
                                        int64_t announced) {
    if (!part_ && !expected_ && status == 200 &&
        announced >= static_cast<int64_t>(transfer::kMinResumableSize) && !validator.empty()) {
        // Worth keeping: a cut download of it continues next time. Without a
        // validator a range could splice two versions unnoticed, so none is kept.
        transfer::PartStore store;
        if (auto opened = store.Open(url_, {}); opened)
            part_ = std::move(*opened);
        else
            platform::Log("%s: no part kept: %s", url_.c_str(), opened.error().Message().c_str());
    }
    if (part_) {
        partUsed_ = true;
        if (resumed_)
            return {};
        if (auto restarted = part_->Restart(validator); !restarted) {
            part_.reset();
            partUsed_ = false;
            return restarted;
        }
        return {};
    }
    if (!(located_ ? file_.Open(*located_) : file_.Open(localPath_))) {
        MakeDirsForPath(localPath_);
        if (!file_.Open(localPath_))
            return file_.error();
    }
    return {};
}

platform::Expected<HttpReceiver::Next> FileReceiver::OnBody(const char* data, size_t size) {
    if (Cancelled())
        return platform::Error::Cancelled();
    // Never more than listed: an endless body is cut off here, not on a full disk.
    if (check_ && !check_->Add(data, size))
        return check_->Finish().error();
    if (streamed_)
        streamed_->Add(data, size);
    if (pending_.size() + size > kWriteBuffer) {
        if (platform::Status written = WritePending(); !written)
            return std::move(written).error();
    }
    if (size >= kWriteBuffer) {
        if (platform::Status written = Write(data, size); !written)
            return std::move(written).error();
    } else {
        if (pending_.capacity() < kWriteBuffer) {
            // A small file's buffer holds the file: a large allocation for each of
            // many small files costs the memory's mapping and its page faults.
            size_t want = kWriteBuffer;
            if (total_ >= received_ && total_ - received_ < static_cast<int64_t>(kWriteBuffer))
                want = std::max(size, static_cast<size_t>(total_ - received_));
            pending_.reserve(want);
        }
        pending_.insert(pending_.end(), data, data + size);
    }
    received_ += static_cast<int64_t>(size);
    if (progress_)
        progress_->OnDownloadBytes(received_);
    return Next::kMore;
}

platform::Status FileReceiver::Write(const char* data, size_t size) {
    if (part_) {
        if (platform::Status appended = part_->Append(data, size); !appended) {
            if (appended.error().kind() == Kind::kBadData) {
                startOver_ = true;
                part_->Discard();
                return expected_ ? NotPublished("more bytes arrived than listed")
                                 : std::move(appended).error();
            }
            return appended;
        }
    } else if (!file_.Write(data, size)) {
        return file_.error();
    }
    return {};
}

platform::Status FileReceiver::WritePending() {
    if (pending_.empty())
        return {};
    platform::Status written = Write(pending_.data(), pending_.size());
    pending_.clear();
    return written;
}

void FileReceiver::Keep() {
    if (!part_ || startOver_)
        return;
    if (platform::Status written = WritePending(); !written) {
        // What the part holds so far is still sound; the next attempt checks it whole.
        platform::Log("%s: the last bytes could not be kept: %s", url_.c_str(),
                      written.error().Message().c_str());
        if (startOver_)
            return;
    }
    if (platform::Status kept = part_->Checkpoint(); !kept)
        platform::Log("%s: the part could not be kept: %s", url_.c_str(),
                      kept.error().Message().c_str());
    else if (part_->offset() == 0)
        part_->Discard();  // nothing to go on from: a server that was not reached
}

platform::Status FileReceiver::Check() {
    if (platform::Status written = WritePending(); !written)
        return written;
    if (part_ && partUsed_) {
        platform::Expected<std::string> finished = std::string();
        if (check_) {
            if (platform::Status same = check_->Finish(); !same) {
                part_->Discard();
                return same;
            }
            finished = part_->Finish(expected_->sha256);
        } else {
            finished = part_->Finish();
        }
        if (!finished) {
            // Finish dropped the part of a file that is not the listed one.
            if (finished.error().kind() != Kind::kBadData)
                return std::move(finished).error();
            resumedMismatch_ = resumed_;
            return expected_ ? NotPublished(resumed_ ? "after a resumed download" : "")
                             : std::move(finished).error();
        }
        if (!expected_ && total_ >= 0 &&
            static_cast<uint64_t>(received_) != static_cast<uint64_t>(total_)) {
            part_->Discard();
            return platform::Error(
                Kind::kBadData,
                std::to_string(received_) + " bytes arrived of " + std::to_string(total_));
        }
        checked_ = true;
        landedSize_ = part_->offset();
        FinishStreamed();
        return {};
    }
    if (check_) {
        if (platform::Status same = check_->Finish(); !same)
            return same;  // the temporary goes with the receiver
    }
    // Written here, where the download ends: placing it is then only a rename.
    if (file_.is_open() && !file_.Flush())
        return file_.error();
    checked_ = true;
    if (file_.is_open()) {
        landedSize_ = static_cast<uint64_t>(received_);
        FinishStreamed();
    }
    return {};
}

void FileReceiver::FinishStreamed() {
    if (part_ && partUsed_ && !expected_) {
        landedSha256_ = part_->keptSha256();
        return;
    }
    if (!streamed_)
        return;
    auto digest = streamed_->Finish();
    if (digest && streamed_->received() == static_cast<uint64_t>(received_))
        landedSha256_ = *digest;
    streamed_.reset();
}

platform::Status FileReceiver::Place() {
    if (!checked_)
        return platform::Error(Kind::kBadData, "the download was not checked");
    if (part_ && partUsed_) {
        const size_t slash = std::string_view(localPath_).rfind('/');
        if (slash != std::string_view::npos && slash > 0)
            MakeDirsForPath(localPath_);
        return part_->MoveInto(localPath_);
    }
    if (!file_.is_open())
        return {};  // nothing had to be fetched
    if (!file_.Commit(false))
        return file_.error();
    return {};
}

void FileReceiver::Discard() {
    pending_.clear();
    if (part_)
        part_->Discard();
    file_.Discard();
}

}  // namespace transfer
