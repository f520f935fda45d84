/*
 * Writes the Range request header and reads what a server answers to it: a Content-Range value,
 * the boundary of a multipart Content-Type, and the multipart body itself. The body reader is a
 * state machine that Feed drives over chunks cut at any point, from the preamble through delimiter
 * line, headers and data back to a delimiter, until the closing one. The framing states share one
 * buffer, held_, which is emptied at each change of state, while part data goes straight to the
 * sink. An error does not reset the state, so feeding must stop there; Finish is for the end of
 * the body.
 */
#include "transfer/byteranges.h"

#include <algorithm>
#include <charconv>

#include "platform/ascii.h"

namespace transfer {

namespace {

using Kind = platform::Error::Kind;

// What may stand before the first delimiter, and what a part's header lines may
// take: a server sends a line or two; more is no byteranges body.
constexpr size_t kMaxPreamble = 1024;
// Counts the header bytes of one part, line ends included; held_ is cleared between parts, so the
// count does not add up over the body.
constexpr size_t kMaxPartHeaders = 8192;
constexpr size_t kMaxBoundary = 70;  // RFC 2046

// Accepts digits alone: from_chars takes no blank or sign for an unsigned value, and the check of
// the end pointer refuses leftovers, so "12a" gives nullopt.
std::optional<uint64_t> Decimal(std::string_view text) {
    uint64_t v = 0;
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so an accepted text
    // cannot overflow.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// The result is a view of the caller's characters and lives no longer than they do. CR and LF are
// not trimmed.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (platform::LowerAscii(a[i]) != platform::LowerAscii(b[i]))
            return false;
    }
    return true;
}

}  // namespace

std::string RangeHeaderValue(const std::vector<ByteRange>& ranges) {
    std::string out = "bytes=";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            out += ',';
        // A ByteRange ends before its end while the header names the last byte, hence the minus
        // one: [500, 600) becomes "500-599".
        out += std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].end - 1);
    }
    return out;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = Trim(value);
    constexpr std::string_view kUnit = "bytes ";
    if (value.substr(0, kUnit.size()) != kUnit)
        return std::nullopt;
    value.remove_prefix(kUnit.size());
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto size = Decimal(value.substr(slash + 1));
    if (!size)
        return std::nullopt;
    ContentRange r;
    r.size = *size;
    const std::string_view span = value.substr(0, slash);
    // first and last stay 0 in this form, so unsatisfied has to be looked at before they are used.
    if (span == "*") {
        r.unsatisfied = true;
        return r;
    }
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto first = Decimal(span.substr(0, dash));
    const auto last = Decimal(span.substr(dash + 1));
    // last is inclusive and must lie below the size: of 200 bytes, "100-199" passes and "100-200"
    // does not. This also rules out a size of 0 and makes last - first + 1 at least 1.
    if (!first || !last || *first > *last || *last >= *size)
        return std::nullopt;
    r.first = *first;
    r.last = *last;
    return r;
}

std::optional<std::string> ByterangesBoundary(std::string_view contentType) {
    const size_t semi = contentType.find(';');
    // With no ';' the substr takes the whole string. The npos test has to come before semi + 1 is
    // used, which would wrap to 0.
    if (!SameNoCase(Trim(contentType.substr(0, semi)), "multipart/byteranges") ||
        semi == std::string_view::npos)
        return std::nullopt;
    std::string_view params = contentType.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = Trim(params.substr(0, next));
        // params moves on before the parameter is judged, so the continue below still makes
        // progress.
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos || !SameNoCase(Trim(param.substr(0, eq)), "boundary"))
            continue;
        std::string_view b = Trim(param.substr(eq + 1));
        if (b.size() >= 2 && b.front() == '"' && b.back() == '"')
            b = b.substr(1, b.size() - 2);
        // The first boundary parameter decides: if its value is unusable, no later one is tried.
        // The length is measured without the quotes.
        if (b.empty() || b.size() > kMaxBoundary)
            return std::nullopt;
        return std::string(b);
    }
    return std::nullopt;
}

ByterangesReader::ByterangesReader(std::string boundary, uint64_t fileSize)
    : delimiter_("--" + std::move(boundary)), fileSize_(fileSize) {}

platform::Error ByterangesReader::Bad(const std::string& why) {
    return platform::Error(Kind::kBadData, "the server's multipart/byteranges body " + why);
}

// Runs once a part's header block is complete and turns its Content-Range into the position and
// byte count that kData works through.
platform::Status ByterangesReader::TakeHeaders() {
    // held_ holds the header lines, each ending in CR LF, without the empty line.
    std::optional<ContentRange> range;
    size_t pos = 0;
    while (pos < held_.size()) {
        // Without the min, a line lacking its CR LF would make end + 2 wrap to 1 and the loop
        // would start over.
        const size_t end = std::min(held_.find("\r\n", pos), held_.size());
        const std::string_view line = std::string_view(held_).substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !SameNoCase(line.substr(0, colon), "content-range"))
            continue;
        if (range)
            return Bad("has a part with two Content-Range headers");
        range = ParseContentRange(line.substr(colon + 1));
        if (!range || range->unsatisfied)
            return Bad("has a part with a Content-Range that is no range of bytes");
    }
    if (!range)
        return Bad("has a part without a Content-Range");
    if (range->size != fileSize_)
        return platform::Error(Kind::kNotPublished,
                               "its contents were not the published ones (the server's file is " +
                                   std::to_string(range->size) + " bytes, the list's " +
                                   std::to_string(fileSize_) + ")");
    // kAfterData collects the next delimiter in held_ from its first byte, so it must be empty by
    // then. For "bytes 200-299/1000", at_ becomes 200 and left_ 100.
    held_.clear();
    at_ = range->first;
    left_ = range->last - range->first + 1;
    state_ = State::kData;
    return {};
}

platform::Status ByterangesReader::Feed(const char* data, size_t size, const Sink& sink) {
    while (size > 0) {
        switch (state_) {
            case State::kData: {
                // Data goes out in the longest run that fits both part and chunk. With 100 bytes
                // left at offset 200, a chunk of 60 goes out at 200; of a following chunk of 50,
                // 40 go out at 260 and 10 are read as the delimiter.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size));
                if (auto taken = sink(at_, data, n); !taken)
                    return taken;
                at_ += n;
                left_ -= n;
                data += n;
                size -= n;
                if (left_ == 0)
                    state_ = State::kAfterData;
                break;
            }
            case State::kEpilogue:
                return {};  // whatever follows the closing delimiter is no part
            case State::kPreamble: {
                held_.push_back(*data++);
                --size;
                // A delimiter at the very start or at the start of a line.
                const size_t n = delimiter_.size();
                // The same text in the middle of a preamble line is passed over. For a delimiter
                // of 5 bytes, held_ has 5 at the very start of the body and otherwise at least 7.
                if (held_.size() >= n && held_.compare(held_.size() - n, n, delimiter_) == 0 &&
                    (held_.size() == n || (held_.size() >= n + 2 &&
                                           held_.compare(held_.size() - n - 2, 2, "\r\n") == 0))) {
                    held_.clear();
                    state_ = State::kAfterDelimiter;
                } else if (held_.size() > kMaxPreamble + n) {
                    return Bad("does not start with its boundary");
                }
                break;
            }
            case State::kAfterDelimiter: {
                held_.push_back(*data++);
                --size;
                // This can match only the first two bytes after the delimiter, since held_ was
                // emptied when the delimiter ended.
                if (held_ == "--") {
                    held_.clear();
                    state_ = State::kEpilogue;
                } else if (held_.size() >= 2 && held_.compare(held_.size() - 2, 2, "\r\n") == 0) {
                    // Transport padding (blanks) may stand before the line's end.
                    if (Trim(std::string_view(held_).substr(0, held_.size() - 2)).size() != 0)
                        return Bad("has a boundary line with more after it");
                    held_.clear();
                    state_ = State::kHeaders;
                } else if (held_.size() > 64) {
                    return Bad("has a boundary line with more after it");
                }
                break;
            }
            case State::kHeaders: {
                held_.push_back(*data++);
                --size;
                // A lone CR LF here is an empty header block, which TakeHeaders refuses. Otherwise
                // CR LF CR LF ends the block, and the resize leaves the last line its own CR LF.
                if (held_.size() >= 2 && held_.compare(held_.size() - 2, 2, "\r\n") == 0 &&
                    (held_.size() == 2 ||
                     (held_.size() >= 4 && held_.compare(held_.size() - 4, 4, "\r\n\r\n") == 0))) {
                    held_.resize(held_.size() - 2);  // the empty line
                    if (auto taken = TakeHeaders(); !taken)
                        return taken;
                } else if (held_.size() > kMaxPartHeaders) {
                    return Bad("has a part whose header lines run on");
                }
                break;
            }
            case State::kAfterData: {
                held_.push_back(*data++);
                --size;
                const std::string want = "\r\n" + delimiter_;
                // held_ is compared as a growing prefix of what must follow the data, so the first
                // wrong byte fails at once. The leading CR LF belongs to the delimiter, not to the
                // file.
                if (want.compare(0, held_.size(), held_) != 0)
                    return Bad("has a part longer than its Content-Range");
                if (held_.size() == want.size()) {
                    held_.clear();
                    state_ = State::kAfterDelimiter;
                }
                break;
            }
        }
    }
    return {};
}

platform::Status ByterangesReader::Finish() const {
    // A body cut off after a complete part still fails here, and so does one that brought no
    // bytes.
    if (state_ != State::kEpilogue)
        return Bad("ended before its closing boundary");
    return {};
}

}  // namespace transfer
