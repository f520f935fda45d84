// The forms of ranged HTTP: a request's Range header, a response's Content-Range,
// and a multipart/byteranges body (several ranges in one response), read as it
// streams in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace transfer {

// Bytes [first, end) of a file.
struct ByteRange {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t size() const { return end - first; }
    bool operator==(const ByteRange&) const = default;
};

// "bytes=0-99,200-299" for non-empty ranges.
std::string RangeHeaderValue(const std::vector<ByteRange>& ranges);

// A Content-Range value: "bytes FIRST-LAST/SIZE", or "bytes */SIZE" (a 416's).
struct ContentRange {
    bool unsatisfied = false;
    uint64_t first = 0, last = 0, size = 0;
};
// nullopt for any other form, a LAST before FIRST or past SIZE, or an unknown SIZE
// ("*"): a range is only used where the whole file's size is known.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted or
// not); nullopt for another type or a boundary that is empty or longer than 70.
std::optional<std::string> ByterangesBoundary(std::string_view contentType);

// Reads a multipart/byteranges body piece by piece: each part's Content-Range,
// then its bytes handed on as they come. A part whose file size is not `fileSize`,
// a part without a Content-Range, headers or a preamble that run on, and a body
// that ends before its closing delimiter are refused.
class ByterangesReader {
  public:
    // Told each piece of a part's bytes: where in the file it lies, and the bytes.
    using Sink = std::function<platform::Status(uint64_t offset, const char* data, size_t size)>;

    ByterangesReader(std::string boundary, uint64_t fileSize);

    platform::Status Feed(const char* data, size_t size, const Sink& sink);
    // The whole body has come: it must have ended with its closing delimiter.
    platform::Status Finish() const;

  private:
    enum class State { kPreamble, kAfterDelimiter, kHeaders, kData, kAfterData, kEpilogue };
    platform::Status TakeHeaders();
    static platform::Error Bad(const std::string& why);

    std::string delimiter_;  // "--" and the boundary
    uint64_t fileSize_;
    State state_ = State::kPreamble;
    std::string held_;  // bytes of a delimiter or header lines not yet complete
    uint64_t at_ = 0;   // the next byte of the part's range
    uint64_t left_ = 0;
    size_t preamble_ = 0;
};

}  // namespace transfer
