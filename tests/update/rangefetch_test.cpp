// Fetching byte ranges of a file against nginx (several ranges in one
// multipart/byteranges response, or none at all with max_ranges 0) and the fault
// server (one range a response, as many CDNs answer; a drop; ranges of other
// bytes): each byte handed on once, in order, and each request as it was sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/update/loggednginx.h"
#include "tests/update/testservers.h"
#include "tests/update/toolrun.h"
#include "transfer/gethttp.h"

namespace {

using transfer::ByteRange;
using transfer::RangeAnswer;
using update_test::LoggedNginx;
using update_test::Pattern;
using update_test::ServerProcess;

constexpr size_t kFileSize = 200000;

// What a fetch handed on, by offset, joined where pieces continue each other.
struct Collected {
    std::map<uint64_t, std::string> pieces;
    uint64_t lastEnd = UINT64_MAX;

    transfer::ByterangesReader::Sink Sink() {
        return [this](uint64_t offset, const char* data, size_t size) -> platform::Status {
            if (offset == lastEnd)
                std::prev(pieces.end())->second.append(data, size);
            else
                pieces[offset].assign(data, size);
            lastEnd = offset + size;
            return {};
        };
    }
};

// The served bytes of each range.
std::map<uint64_t, std::string> Expected(const std::string& file,
                                         const std::vector<ByteRange>& ranges) {
    std::map<uint64_t, std::string> out;
    for (const ByteRange& r : ranges)
        out[r.first] = file.substr(r.first, r.size());
    return out;
}

class RangeFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = transfer::GetHttpLimits();
        served.Write("big.bin", Pattern(kFileSize));
    }
    void TearDown() override { transfer::SetHttpLimits(saved); }

    platform::Expected<transfer::RangeOutcome> Fetch(CGetHttp& http, const std::string& url,
                                                     const std::vector<ByteRange>& ranges,
                                                     Collected& got, bool wholeToo = false,
                                                     uint64_t size = kFileSize) {
        return http.FetchRanges({url, size, ranges, got.Sink(), wholeToo, nullptr, {}});
    }

    transfer::HttpLimits saved;
    update_test::ScratchDir served;
    const std::string file = Pattern(kFileSize);
};

TEST_F(RangeFetchTest, SeveralRangesInOneResponseFromNginx) {
    LoggedNginx nginx(served.path());
    CGetHttp http;
    Collected got;
    // Out of order, two of them adjacent: asked as three, in order, in one request.
    const std::vector<ByteRange> ranges = {
        {150000, 150010}, {1000, 2000}, {2000, 4096}, {90000, 100000}};
    auto out = Fetch(http, nginx.Url("/big.bin"), ranges, got);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->answer, RangeAnswer::kRanges);
    EXPECT_EQ(out->requests, 1);
    EXPECT_EQ(out->bytes, 10u + 3096u + 10000u);
    EXPECT_EQ(got.pieces, Expected(file, {{1000, 4096}, {90000, 100000}, {150000, 150010}}));
    const auto sent = nginx.Transfers(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request, "GET /big.bin HTTP/1.1");
    EXPECT_EQ(sent[0].status, 206);
    EXPECT_LT(sent[0].bytes, 13106 + 600) << "the parts' headers are all that is added";

    // A file of another size than listed is refused, whether the server says so in a
    // range's size or with a 416 for a range past its end.
    Collected other;
    auto shorter = Fetch(http, nginx.Url("/big.bin"), {{0, 10}}, other, false, kFileSize + 1);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().kind(), platform::Error::Kind::kNotPublished);
    auto past = Fetch(http, nginx.Url("/big.bin"), {{kFileSize, kFileSize + 10}}, other, false,
                      kFileSize + 10);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), platform::Error::Kind::kNotPublished) << past.error().Message();
    EXPECT_TRUE(other.pieces.empty());
}

TEST_F(RangeFetchTest, AServerWithoutRangesSendsTheFileWholeOnce) {
    LoggedNginx nginx(served.path(), "", false);
    CGetHttp http;
    Collected got;
    auto none = Fetch(http, nginx.Url("/big.bin"), {{1000, 2000}}, got);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(none->answer, RangeAnswer::kNoRanges);
    EXPECT_TRUE(got.pieces.empty());
    // Asked again with the whole file welcome: it is handed on whole.
    auto whole = Fetch(http, nginx.Url("/big.bin"), {{1000, 2000}}, got, true);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(whole->answer, RangeAnswer::kWhole);
    EXPECT_EQ(got.pieces, (std::map<uint64_t, std::string>{{0, file}}));
    // The server is known now: no more requests for ranges it will not send.
    Collected again;
    auto known = Fetch(http, nginx.Url("/big.bin"), {{5, 6}}, again);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->answer, RangeAnswer::kNoRanges);
    EXPECT_EQ(known->requests, 0);
    const auto sent = nginx.Transfers(2);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent)
        EXPECT_EQ(s.status, 200);
}

TEST_F(RangeFetchTest, AServerOfOneRangeAResponseIsAskedOneAtATime) {
    ServerProcess fault("fault", served.path(), {"--rule", "big=ranges=first"});
    CGetHttp http;
    Collected got;
    const std::vector<ByteRange> ranges = {{10, 20}, {5000, 6000}, {100000, 100001}};
    auto out = Fetch(http, fault.Url("/big.bin"), ranges, got);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->answer, RangeAnswer::kRanges);
    EXPECT_EQ(got.pieces, Expected(file, ranges));
    std::vector<std::string> asked;
    for (const std::string& head : fault.RequestHeads()) {
        const size_t at = head.find("Range: ");
        asked.push_back(at == std::string::npos ? "" : head.substr(at, head.find('\r', at) - at));
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{"Range: bytes=10-19,5000-5999,100000-100000",
                                        "Range: bytes=5000-5999", "Range: bytes=100000-100000"}));
    // Remembered: the next fetch asks one range from the start.
    Collected more;
    ASSERT_TRUE(Fetch(http, fault.Url("/big.bin"), {{0, 1}, {7, 8}}, more));
    EXPECT_NE(fault.RequestHeads()[3].find("Range: bytes=0-0\r\n"), std::string::npos);
}

TEST_F(RangeFetchTest, ADropIsTriedAgainForTheRestAndOtherBytesReachTheCaller) {
    transfer::HttpLimits limits = saved;
    limits.retryWaitMs = {0};
    transfer::SetHttpLimits(limits);
    ServerProcess fault("fault", served.path(),
                        {"--rule", "big=ranges=all&drop_once=3000", "--rule", "lie=ranges=lie"});
    served.Write("lie.bin", file);
    CGetHttp http;
    Collected got;
    auto out = Fetch(http, fault.Url("/big.bin"), {{10000, 20000}}, got);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(got.pieces, Expected(file, {{10000, 20000}}));
    const auto heads = fault.RequestHeads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("Range: bytes=10000-19999\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[1].find("Range: bytes=13000-19999\r\n"), std::string::npos) << heads[1];

    // The fetch hands on what it gets; a sink that finds other bytes ends it.
    Collected lied;
    auto refused = http.FetchRanges(
        {fault.Url("/lie.bin"),
         kFileSize,
         {{0, 10}, {50, 60}},
         [&](uint64_t offset, const char* data, size_t size) -> platform::Status {
             if (std::string(data, size) != file.substr(offset, size))
                 return platform::Error(platform::Error::Kind::kNotPublished, "other bytes");
             return {};
         },
         false,
         nullptr,
         {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "other bytes");
}

}  // namespace
