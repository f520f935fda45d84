/*
 * Fetches byte ranges of one file over HTTP until all of them have gone to the caller's sink.
 * FetchRanges merges the ranges into a Delivery, which lives through all requests and remembers
 * how far each range has come. Each attempt gets a RangeReceiver of its own, which judges the
 * response's headers and passes the body on to that Delivery, so after a broken attempt the next
 * asks from where each range stands. What the server turns out not to support goes into the
 * caller's RangeMemo, which shapes later requests.
 */
#include "transfer/rangefetch.h"

#include <algorithm>
#include <optional>

#include "platform/log.h"

namespace transfer {

namespace {

using Kind = platform::Error::Kind;

// One asked range and how far its bytes have been handed on.
struct Pending {
    // Half-open, with first <= next <= end: bytes before next have reached the sink, and a new
    // request starts at next.
    uint64_t first = 0, end = 0, next = 0;
    bool done() const { return next == end; }
};

// Sorts the ranges, cuts them at the file's end and joins those that touch, so that a byte belongs
// to one Pending at most and is counted once. With fileSize 25, [10, 20), [0, 10) and [15, 30)
// become the single [0, 25). An empty range, or one that starts at or past the end, is dropped.
std::vector<Pending> Merged(std::vector<ByteRange> ranges, uint64_t fileSize) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<Pending> out;
    for (const ByteRange& r : ranges) {
        const uint64_t end = std::min(r.end, fileSize);
        if (r.first >= end)
            continue;
        if (!out.empty() && r.first <= out.back().end)
            out.back().end = std::max(out.back().end, end);
        else
            out.push_back({r.first, end, r.first});
    }
    return out;
}

platform::Error NotPublished(const std::string& why) {
    return platform::Error(Kind::kNotPublished,
                           "its contents were not the published ones (" + why + ")");
}

// The bytes of the ranges asked, and the ranges' state, over every request.
class Delivery {
  public:
    Delivery(const RangeRequest& request, std::vector<Pending> pending)
        : request_(request), pending_(std::move(pending)) {
        for (const Pending& p : pending_)
            total_ += p.end - p.first;
    }

    // Hands on what of [offset, offset + size) continues an asked range.
    platform::Status Take(uint64_t offset, const char* data, size_t size) {
        const uint64_t stop = offset + size;
        // One chunk may span several asked ranges, when the server sends one range over them all,
        // so the loop does not stop at the first match.
        for (Pending& p : pending_) {
            if (p.end <= offset || p.first >= stop)
                continue;
            // Cuts off what was handed on before and what lies past the range. For a range [0,
            // 100) with next at 40, a chunk [30, 60) gives a = 40 and b = 60: 20 bytes from data +
            // 10. A chunk [50, 60) gives a = 50, which is not next, and is passed over.
            const uint64_t a = std::max(offset, p.next), b = std::min(stop, p.end);
            // Bytes after a gap in the range are asked for again, in order.
            if (a >= b || a != p.next)
                continue;
            if (auto taken = request_.sink(a, data + (a - offset), static_cast<size_t>(b - a));
                !taken)
                return taken;
            // Moved on after the sink took the bytes: if it refuses them, next and done_ still
            // count them as to come.
            p.next = b;
            done_ += b - a;
        }
        if (request_.progress)
            request_.progress->OnDownloadBytes(static_cast<int64_t>(done_));
        return {};
    }

    // The ranges still to come, at most `count`, from where each stands.
    std::vector<ByteRange> Next(size_t count) const {
        std::vector<ByteRange> out;
        for (const Pending& p : pending_) {
            if (!p.done() && out.size() < count)
                out.push_back({p.next, p.end});
        }
        return out;
    }
    // The server sends the whole file instead: every byte of it is asked now. Only
    // before any range came, so that no byte is handed on twice.
    bool Whole() {
        if (done_ != 0)
            return false;
        // From here Next and Complete speak of the whole file, so an attempt that breaks off is
        // followed by a request for the rest of it as one range.
        pending_ = {{0, request_.fileSize, 0}};
        total_ = request_.fileSize;
        return true;
    }
    bool Complete() const { return done_ == total_; }
    uint64_t done() const { return done_; }
    uint64_t total() const { return total_; }

  private:
    const RangeRequest& request_;
    std::vector<Pending> pending_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
};

// One response to a request for some of the ranges.
class RangeReceiver : public HttpReceiver {
  public:
    RangeReceiver(const RangeRequest& request, Delivery& delivery, bool severalAsked)
        : request_(request), delivery_(delivery), severalAsked_(severalAsked) {}

    platform::Expected<Next> OnResponse(const HttpResponse& response) override {
        const long status = response.status();
        const int64_t announced = response.contentLength();
        // Merged lets no range start at or past the listed size, so a server that can satisfy none
        // of them has a shorter file.
        if (status == 416)
            return NotPublished("the server has fewer bytes than listed");
        if (status == 200) {
            if (!request_.wholeToo) {
                // Refused before any byte is handed on; the flag tells FetchRanges that this is an
                // answer and not a failure to retry.
                noRanges_ = true;
                return platform::Error(Kind::kBadData, "the server sent the whole file");
            }
            if (announced >= 0 && static_cast<uint64_t>(announced) != request_.fileSize)
                return NotPublished("the server announced " + std::to_string(announced) +
                                    " bytes, the list " + std::to_string(request_.fileSize));
            if (!delivery_.Whole())
                return platform::Error(Kind::kBadData,
                                       "the server sent the whole file after sending ranges");
            whole_ = true;
            left_ = request_.fileSize;
            Started();
            return Next::kMore;
        }
        if (status != 206)
            return HttpStatusError(status);
        const std::vector<std::string> types = response.Header("Content-Type");
        if (types.size() == 1) {
            if (auto boundary = ByterangesBoundary(types[0])) {
                multipart_.emplace(*boundary, request_.fileSize);
                Started();
                return Next::kMore;
            }
        }
        const std::vector<std::string> ranges = response.Header("Content-Range");
        const std::optional<ContentRange> range =
            ranges.size() == 1 ? ParseContentRange(ranges[0]) : std::nullopt;
        if (!range || range->unsatisfied)
            return platform::Error(Kind::kBadData,
                                   "the server answered a range request without a range of bytes");
        if (range->size != request_.fileSize)
            return NotPublished("the server's file is " + std::to_string(range->size) +
                                " bytes, the list's " + std::to_string(request_.fileSize));
        // Which range came is not compared with what was asked: Delivery takes what continues an
        // asked range and passes over the rest, and FetchRanges gives up if a round brought
        // nothing.
        at_ = range->first;
        // The last position is inclusive: bytes 100-199 leave 100 to come.
        left_ = range->last - range->first + 1;
        if (announced >= 0 && static_cast<uint64_t>(announced) != left_)
            return platform::Error(Kind::kBadData,
                                   "the server's Content-Length is not that of "
                                   "its Content-Range");
        onePart_ = severalAsked_;
        Started();
        return Next::kMore;
    }

    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        if (request_.stop.Stopped())
            return platform::Error::Cancelled();
        if (multipart_) {
            if (auto fed = multipart_->Feed(data, size,
                                            [this](uint64_t offset, const char* d, size_t n) {
                                                return delivery_.Take(offset, d, n);
                                            });
                !fed)
                return std::move(fed).error();
            return Next::kMore;
        }
        if (size > left_)
            return platform::Error(Kind::kBadData,
                                   "the server sent more bytes than its range holds");
        if (auto taken = delivery_.Take(at_, data, size); !taken)
            return std::move(taken).error();
        at_ += size;
        left_ -= size;
        // A server that sends more than was asked (one range over several) is not
        // waited for once every asked byte is here.
        if (delivery_.Complete())
            return Next::kEnough;
        return Next::kMore;
    }

    bool Cancelled() const override { return request_.stop.Stopped(); }
    void OnTick() override {
        if (request_.progress)
            request_.progress->OnDownloadTick();
    }

    // After the response: its body was whole.
    platform::Status Finish() const {
        // A single range has no closing mark to check: what did not come stays pending in Delivery
        // and is asked for in the next round.
        if (multipart_)
            return multipart_->Finish();
        return {};
    }

    bool noRanges() const { return noRanges_; }
    bool whole() const { return whole_; }
    // A request for several ranges got one range back.
    bool onePart() const { return onePart_; }

  private:
    void Started() {
        if (request_.progress)
            request_.progress->OnDownloadStart(static_cast<int64_t>(delivery_.total()),
                                               static_cast<int64_t>(delivery_.done()));
    }

    const RangeRequest& request_;
    Delivery& delivery_;
    bool severalAsked_;
    std::optional<ByterangesReader> multipart_;
    uint64_t at_ = 0;
    uint64_t left_ = 0;
    bool whole_ = false;
    bool noRanges_ = false;
    bool onePart_ = false;
};

}  // namespace

// Each round of the loop sends one request, repeated through the retrier when it fails. For 40
// separate ranges, a server that answers with multipart needs 3 rounds (16, 16 and 8 ranges), one
// that sends a single range a request needs 40. An empty list ends without a request.
platform::Expected<RangeOutcome> FetchRanges(HttpClient& client, RangeMemo& memo,
                                             const RangeRequest& request) {
    RangeOutcome out;
    if (memo.noRanges && !request.wholeToo) {
        out.answer = RangeAnswer::kNoRanges;
        return out;
    }
    Delivery delivery(request, Merged(request.ranges, request.fileSize));
    if (request.progress)
        request.progress->OnDownloadBegin();
    ProgressSink* const progress = request.progress;
    Retrier retrier(
        GetHttpLimits().retryWaitMs,
        [progress](const RetryWait& wait) {
            if (progress)
                progress->OnRetryWait(wait);
        },
        request.stop);
    while (!delivery.Complete()) {
        if (request.stop.Stopped())
            return platform::Error::Cancelled();
        // Taken outside the attempt, so that bytes which arrived before an attempt broke off count
        // as progress of the round too.
        const uint64_t before = delivery.done();
        std::optional<RangeAnswer> ended;
        auto attempt = [&]() -> platform::Status {
            const std::vector<ByteRange> asked =
                delivery.Next(memo.oneRangePerRequest ? 1 : kMaxRangesPerRequest);
            RangeReceiver receiver(request, delivery, asked.size() > 1);
            ++out.requests;
            platform::Status got =
                client.Get(request.url, receiver, 0, {"Range: " + RangeHeaderValue(asked)});
            // Looked at before got, which holds the receiver's refusal: returning success keeps
            // WithRetries from asking again for the same answer.
            if (receiver.noRanges()) {
                memo.noRanges = true;
                ended = RangeAnswer::kNoRanges;
                return {};
            }
            if (!got)
                return got;
            if (auto finished = receiver.Finish(); !finished)
                return finished;
            if (receiver.whole()) {
                memo.noRanges = true;
                ended = RangeAnswer::kWhole;
            } else if (receiver.onePart() && !delivery.Complete()) {
                // One range that covered all the asked ones proves nothing, hence the check that
                // bytes are still missing. From the next round on, a request names a single range.
                platform::Log("%s: the server sends one range a request", request.url.c_str());
                memo.oneRangePerRequest = true;
            }
            return {};
        };
        if (auto got = WithRetries(retrier, request.url, attempt); !got)
            return std::move(got).error();
        if (ended) {
            out.answer = *ended;
            out.bytes = delivery.done();
            return out;
        }
        // Without this, a server that keeps answering with some other range would keep the loop
        // going for ever.
        if (delivery.done() == before)
            return platform::Error(Kind::kBadData, "the server did not send the ranges asked for");
    }
    out.bytes = delivery.done();
    return out;
}

}  // namespace transfer
