// The HEADs of the space check: many in flight at once, each answer in the place of
// the file it asked for.
#include "transfer/contentlength.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/repair/repairfixture.h"
#include "tests/update/testservers.h"

namespace repair_test {
namespace {

using namespace std::chrono_literals;
using update_test::ServerProcess;

TEST(AnnouncedLengths, EachLengthLandsInTheFilesOwnPlace) {
    TempFolder served;
    // More files than HEADs in flight, so that handles are reused; every fifth missing.
    constexpr size_t kFiles = 3 * transfer::kHeadConnections + 5;
    std::vector<std::string> urls;
    std::vector<std::string> asked;
    ServerProcess nginx("nginx", served.path());
    for (size_t i = 0; i < kFiles; ++i) {
        const std::string name = "data_" + std::to_string(i) + ".bin";
        if (i % 5 != 3)
            WriteFile(served.path() + "/" + name, std::string(i * 37 + 1, 'x'));
        urls.push_back(nginx.Url("/" + name));
        asked.push_back("HEAD /" + name + " HTTP/1.1");
    }

    const auto lengths = transfer::AnnouncedLengths(urls, 60s, [] { return false; });
    ASSERT_EQ(lengths.size(), kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        if (i % 5 == 3)
            EXPECT_FALSE(lengths[i]) << i;
        else
            EXPECT_EQ(lengths[i], std::optional<uint64_t>(i * 37 + 1)) << i;
    }
    // Each file asked once, with HEAD only.
    std::vector<std::string> requests = nginx.Requests();
    std::sort(requests.begin(), requests.end());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(requests, asked);
}

TEST(AnnouncedLengths, NothingKnownWhenCancelledOrUnreachable) {
    TempFolder served;
    WriteFile(served.path() + "/data_a.bin", "abc");
    ServerProcess nginx("nginx", served.path());
    const std::vector<std::string> urls(40, nginx.Url("/data_a.bin"));

    const auto cancelled = transfer::AnnouncedLengths(urls, 60s, [] { return true; });
    EXPECT_TRUE(std::none_of(cancelled.begin(), cancelled.end(), [](auto& l) { return l; }));
    EXPECT_TRUE(nginx.Requests().empty());

    // A port nobody listens on: every connection refused, and the round ends.
    std::vector<std::string> nowhere;
    {
        ServerProcess gone("nginx", served.path());
        for (int i = 0; i < 40; ++i)
            nowhere.push_back(gone.Url("/data_a.bin"));
    }
    const auto unreachable = transfer::AnnouncedLengths(nowhere, 60s, [] { return false; });
    EXPECT_TRUE(std::none_of(unreachable.begin(), unreachable.end(), [](auto& l) { return l; }));

    // The same HEADs, neither cancelled nor sent nowhere, are answered.
    const auto known = transfer::AnnouncedLengths(urls, 60s, [] { return false; });
    EXPECT_TRUE(std::all_of(known.begin(), known.end(), [](auto& l) { return l == 3u; }));
}

}  // namespace
}  // namespace repair_test
