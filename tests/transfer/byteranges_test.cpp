// The forms of ranged HTTP: Content-Range, the byteranges boundary, and a
// multipart/byteranges body read whatever pieces it arrives in.
#include "transfer/byteranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using transfer::ByterangesReader;

// Checks the two header parsers against tables of accepted and refused values, then drives
// ByterangesReader over whole bodies. Part and kEnd build a body, Read feeds it in pieces of a
// chosen size, and a sink gathers what comes out as Got records. Read returns the first error from
// Feed, or else the result of Finish, so a test sees one status for the whole body.
TEST(ByteRangesTest, ContentRangeForms) {
    struct Case {
        const char* value;
        bool ok;
        bool unsatisfied;
        uint64_t first, last, size;
    };
    // Refused rows stop at `ok`; the members after it are zero and are not compared. The last
    // position is inclusive, so 99-99/100 is the final byte while 0-100/100 is one too far. The
    // long row of nines does not fit in a uint64_t.
    const Case cases[] = {
        {"bytes 0-9/100", true, false, 0, 9, 100},
        {"bytes 99-99/100", true, false, 99, 99, 100},
        {" bytes 5-6/7 ", true, false, 5, 6, 7},
        {"bytes */100", true, true, 0, 0, 100},
        {"bytes 10-9/100", false},   // last before first
        {"bytes 0-100/100", false},  // past the end
        {"bytes 0-9/*", false},      // size unknown
        {"bytes 0-9", false},
        {"bytes -9/100", false},
        {"bytes 0-+9/100", false},
        {"items 0-9/100", false},
        {"bytes 0-9/100x", false},
        {"bytes 0-9/99999999999999999999", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto r = transfer::ParseContentRange(c.value);
        ASSERT_EQ(r.has_value(), c.ok) << c.value;
        if (!r)
            continue;
        EXPECT_EQ(r->unsatisfied, c.unsatisfied) << c.value;
        EXPECT_EQ(r->first, c.first) << c.value;
        EXPECT_EQ(r->last, c.last) << c.value;
        EXPECT_EQ(r->size, c.size) << c.value;
    }
    // Ranges go in half-open and come out inclusive: {4096, 8192} is written 4096-8191.
    EXPECT_EQ(transfer::RangeHeaderValue({{0, 10}, {4096, 8192}}), "bytes=0-9,4096-8191");
}

TEST(ByteRangesTest, Boundary) {
    EXPECT_EQ(transfer::ByterangesBoundary("multipart/byteranges; boundary=00000000001"),
              "00000000001");
    // Names match in any case, other parameters are passed over, and the quotes go while the space
    // between them stays.
    EXPECT_EQ(transfer::ByterangesBoundary("Multipart/ByteRanges;charset=x; BOUNDARY=\"a b\""),
              "a b");
    EXPECT_FALSE(transfer::ByterangesBoundary("multipart/mixed; boundary=x"));
    EXPECT_FALSE(transfer::ByterangesBoundary("multipart/byteranges"));
    EXPECT_FALSE(transfer::ByterangesBoundary("multipart/byteranges; boundary="));
    // RFC 2046 allows a boundary 70 characters at most; this one has 71.
    EXPECT_FALSE(
        transfer::ByterangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'b')));
    EXPECT_FALSE(transfer::ByterangesBoundary("application/octet-stream"));
}

// nginx's form: a CR LF before each delimiter, a Content-Type and a Content-Range.
std::string Part(uint64_t first, const std::string& bytes, uint64_t size = 100) {
    // The last position is first + size - 1, so 12 bytes at 50 give 50-61. `bytes` must not be
    // empty: at 0 the subtraction would wrap round.
    return "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(first + bytes.size() - 1) + "/" +
           std::to_string(size) + "\r\n\r\n" + bytes;
}
const std::string kEnd = "\r\n--B--\r\n";

struct Got {
    uint64_t offset;
    std::string bytes;
    bool operator==(const Got&) const = default;
};

// Feeds `body` in pieces of `piece` bytes; the pieces handed on, joined where they
// continue each other.
platform::Status Read(const std::string& body, size_t piece, std::vector<Got>& got) {
    // The 100 has to agree with Part's default size, or those parts would be refused as another
    // file's.
    ByterangesReader reader("B", 100);
    auto sink = [&](uint64_t offset, const char* data, size_t size) -> platform::Status {
        // Joining hides where the pieces were cut: 0-4 and then 5-9 become one record at 0. Parts
        // that touch would merge too, so the tests leave gaps between their ranges.
        if (!got.empty() && got.back().offset + got.back().bytes.size() == offset)
            got.back().bytes.append(data, size);
        else
            got.push_back({offset, std::string(data, size)});
        return {};
    };
    // `piece` must not be 0, or `at` would never advance. The last piece is what remains: 10 bytes
    // in sevens go as 7 and 3.
    for (size_t at = 0; at < body.size(); at += piece) {
        if (auto fed = reader.Feed(body.data() + at, std::min(piece, body.size() - at), sink); !fed)
            return fed;
    }
    return reader.Finish();
}

TEST(ByteRangesTest, PartsWhateverThePieces) {
    // Data that looks like a delimiter is data: the Content-Range says how long.
    const std::string body = Part(0, "0123456789") + Part(50, "\r\n--B\r\n--B--") +
                             "\r\n--B \t\r\nContent-Range: bytes 90-99/100\r\n\r\n" +
                             std::string(10, 'z') + kEnd + "epilogue";
    const std::vector<Got> want = {
        {0, "0123456789"}, {50, "\r\n--B\r\n--B--"}, {90, std::string(10, 'z')}};
    // Pieces of one byte split every CR LF and delimiter; the last size sends the body whole.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, body.size()}) {
        std::vector<Got> got;
        const platform::Status read = Read(body, piece, got);
        ASSERT_TRUE(read) << piece << ": " << read.error().Message();
        EXPECT_EQ(got, want) << "pieces of " << piece;
    }
    // A preamble before the first delimiter, none before it at all.
    std::vector<Got> got;
    EXPECT_TRUE(Read("some preamble" + Part(0, "ab") + kEnd, 5, got));
    // Read appends to `got`, so the first body's record would otherwise still be there in the
    // comparison below.
    got.clear();
    // Without its first two characters, the CR LF, the body opens directly with --B.
    EXPECT_TRUE(Read(Part(0, "ab").substr(2) + kEnd, 3, got));
    EXPECT_EQ(got, (std::vector<Got>{{0, "ab"}}));
}

TEST(ByteRangesTest, BodiesThatAreNotByteranges) {
    struct Case {
        const char* name;
        std::string body;
        const char* why;
    };
    // The cut at 70 falls in the headers, not the data: the delimiter and Content-Type take 47
    // characters, and 23 more end at "bytes 0-".
    const Case cases[] = {
        {"no closing delimiter", Part(0, "abc"), "ended before its closing boundary"},
        {"cut in a part", Part(0, "abc").substr(0, 70), "ended before its closing boundary"},
        {"a part longer than its range", Part(0, "abc") + "d" + kEnd,
         "a part longer than its Content-Range"},
        {"a part without a Content-Range", "\r\n--B\r\nContent-Type: x\r\n\r\nabc" + kEnd,
         "a part without a Content-Range"},
        {"a header line of one byte", "\r\n--B\r\nC\r\n\r\nabc" + kEnd,
         "a part without a Content-Range"},
        {"a part with two",
         "\r\n--B\r\nContent-Range: bytes 0-0/100\r\nContent-Range: bytes "
         "0-0/100\r\n\r\na" +
             kEnd,
         "two Content-Range headers"},
        {"an unsatisfied range", "\r\n--B\r\nContent-Range: bytes */100\r\n\r\n" + kEnd,
         "a Content-Range that is no range of bytes"},
        {"another file's size", Part(0, "abc", 101) + kEnd,
         "the server's file is 101 bytes, the list's 100"},
        {"words after the boundary", "\r\n--B junk\r\n" + kEnd, "a boundary line with more"},
        {"no boundary at all", std::string(2000, 'x'), "does not start with its boundary"},
        // A delimiter only counts at the start of a line.
        {"a boundary inside a line", "x--B\r\n" + std::string(1100, 'x'),
         "does not start with its boundary"},
        {"header lines that run on", "\r\n--B\r\nX: " + std::string(9000, 'h'),
         "header lines run on"},
    };
    for (const Case& c : cases) {
        std::vector<Got> got;
        // What reached the sink before the error is not checked; only the refusal and its reason
        // count.
        const platform::Status read = Read(c.body, 13, got);
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().Message().find(c.why), std::string::npos)
            << c.name << ": " << read.error().Message();
    }
}

}  // namespace
