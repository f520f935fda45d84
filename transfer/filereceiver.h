// The body of one download on its way into the installation: straight into a
// temporary beside its target, or, for a file of 1 MB or more, into a kept part
// (update/partstore.h) that a later attempt or run continues with a range request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/atomicfile.h"
#include "transfer/httpclient.h"
#include "transfer/partstore.h"
#include "transfer/progresssink.h"
#include "transfer/stoptoken.h"
#include "trust/contentcheck.h"

namespace platform {
class DurableBatch;
}
namespace trust {
struct ListedFile;
}

// Creates every directory named by a prefix of `path` that ends just before a '/'.
void MakeDirsForPath(const char* path);

namespace transfer {

class FileReceiver : public HttpReceiver {
  public:
    // `part`: the kept part to write into, if any; `offset`: where the request's range
    // starts (0: the whole file was asked for). `localSize` is nonzero only for
    // guilds.txt (its short cut). `progress` (if any) is told of the bytes as they
    // arrive; once `stop` says so the transfer ends as cancelled.
    FileReceiver(std::string url, const char* localPath, transfer::ProgressSink* progress,
                 transfer::StopToken stop, int64_t localSize, platform::DurableBatch* batch,
                 const trust::ListedFile* expected, std::unique_ptr<transfer::Part> part,
                 uint64_t offset);

    platform::Expected<Next> OnResponse(const HttpResponse& response) override;
    platform::Expected<Next> OnBody(const char* data, size_t size) override;
    bool Cancelled() const override;
    void OnTick() override;

    // The target as looked up a moment ago: the temporary goes beside it without
    // another lookup.
    void UseLocated(const platform::Located& where) { located_ = where; }

    // The part already holds every listed byte: no request is needed.
    void TakeKeptPart();
    // After a complete body, in two steps: the file is checked where it landed (its
    // kept part or its temporary), and put in place later, perhaps on another thread.
    platform::Status Check();
    platform::Status Place();
    // After Check: the size of the file Place puts in place; none when nothing had
    // to be fetched (an announced length of 0, guilds.txt's short cut).
    const std::optional<uint64_t>& landedSize() const { return landedSize_; }
    // After Check, for a file no list describes: the SHA-256 of its bytes, hashed as
    // they arrived (a resumed file's kept bytes as they were read back), when they
    // came whole in one response or through a kept part.
    const std::optional<trust::Digest>& landedSha256() const { return landedSha256_; }
    // Drops what was received: the temporary goes, and so does a part.
    void Discard();

    // After a failed transfer: what arrived of a part is synced and recorded for the
    // next attempt, unless it must start over.
    void Keep();

    // The part cannot be continued (the server answered the range with another one,
    // or with 416 for a file that is not complete): it has been dropped, and a
    // request for the whole file may follow.
    bool startOver() const { return startOver_; }
    // Commit refused a file that was put together from a kept part and new bytes:
    // the part has been dropped, and the whole file may be fetched once more.
    bool resumedMismatch() const { return resumedMismatch_; }
    // The body went into a kept part (whose checks write and sync).
    bool partUsed() const { return partUsed_; }

  private:
    platform::Status OpenSink(int status, const transfer::Validator& validator, int64_t announced);
    platform::Error NotPublished(std::string why) const;
    void FinishStreamed();
    // Into the part or the temporary; WritePending writes what OnBody holds back.
    platform::Status Write(const char* data, size_t size);
    platform::Status WritePending();

    std::string url_;
    const char* localPath_;
    transfer::ProgressSink* progress_;
    transfer::StopToken stop_;
    int64_t localSize_;
    platform::DurableBatch* batch_;
    const trust::ListedFile* expected_;
    std::unique_ptr<transfer::Part> part_;
    uint64_t offset_;
    std::optional<trust::ContentCheck> check_;   // over the bytes of this response, from 0
    std::optional<trust::StreamHash> streamed_;  // the same, for a file without a list
    std::optional<trust::Digest> landedSha256_;
    std::optional<uint64_t> landedSize_;
    std::vector<char> pending_;  // body bytes not written yet
    platform::AtomicFile file_;
    std::optional<platform::Located> located_;
    int64_t total_ = -1;  // the whole file's size, when the server said it
    bool complete_ = false;
    bool partUsed_ = false;  // the body goes into part_
    bool resumed_ = false;
    bool startOver_ = false;
    bool resumedMismatch_ = false;
    int64_t received_ = 0;  // of the whole file, kept bytes included
    bool checked_ = false;
};

}  // namespace transfer
