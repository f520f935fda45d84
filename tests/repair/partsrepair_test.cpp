// Repair that fetches only what is damaged, against nginx (its access log counts
// what it sent) and the fault server: a plain file mended from its damaged blocks,
// byte for byte the published one, and every case that must end in the whole file
// instead (a server without ranges, a block file or ranges that are not the
// published bytes, nothing of the copy worth keeping).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "repair/repairplan.h"
#include "repair/repairrun.h"
#include "repair/verify.h"
#include "tests/repair/repairfixture.h"
#include "tests/update/loggednginx.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "trust/blockhashes.h"
#include "update/launcherstate.h"
#include "update/repaircommand.h"
#include "update/runstop.h"

namespace repair_test {
namespace {

using update_test::LoggedNginx;
using update_test::ServerProcess;

constexpr uint64_t kBlock = 4096;
constexpr size_t kBigSize = 10 * kBlock + 1000;  // 11 blocks, the last one short

// The served block file of `bytes`, and its line.
trust::ListedBlocks ServeBlocks(const std::string& dir, const std::string& stem,
                                const std::string& bytes) {
    trust::BlockHasher hasher(kBlock);
    hasher.Add(bytes.data(), bytes.size());
    const std::string file = trust::BlockFileBytes(*hasher.Finish());
    const std::string name = stem + ".blocks";
    WriteFile(dir + "/" + name, file);
    return {bytes.size(), Sha(bytes), kBlock, name, file.size(), Sha(file)};
}

// A set of one large plain file with block hashes beside one small one, installed.
class BlockRepair : public ::testing::Test {
  public:  // the cases' lambdas damage and serve through it
    void SetUp() override {
        g_bPatchActive = 1;
        ASSERT_TRUE(record.Open());
        big = zipfixture::Noise(kBigSize, 7);
        WriteFile(served.path() + "/data_big.bin", big);
        WriteFile(served.path() + "/small.txt", "small");
        list.files.push_back({"data_big.bin", big.size(), Sha(big), {}});
        list.files.push_back({"small.txt", 5, Sha("small"), {}});
        list.blocks.push_back(ServeBlocks(served.path(), "data_big.bin.0123456789abcdef", big));
        blockFile = list.blocks[0].name;
        WriteFile("data/big.bin", big);
        WriteFile("small.txt", "small");
        ASSERT_TRUE(record.NoteFile("data/big.bin", Sha(big)));
        ASSERT_TRUE(record.NoteFile("small.txt", Sha("small")));
        ASSERT_TRUE(record.Commit());
    }
    void TearDown() override { g_bPatchActive = 0; }

    // Flips byte `at` of the installed copy.
    void Damage(std::initializer_list<size_t> at) {
        std::string bytes = ReadFile("data/big.bin");
        for (size_t i : at)
            bytes[i] ^= 0x5A;
        WriteFile("data/big.bin", bytes);
    }

    // Verifies, plans and runs the repair against `base`.
    platform::Expected<repair::RepairOutcome> Repair(const std::string& base) {
        repair::VerifyOptions check;
        check.list = &list;
        check.depth = repair::Depth::kFull;
        auto report = repair::Verify(record, check);
        EXPECT_TRUE(report.has_value());
        const repair::RepairPlan plan = repair::PlanRepair(report->problems, &list);
        // A downloader of its own: what it learns of one server is not another's.
        CGetHttp http;
        repair::RepairOptions options;
        options.baseUrl = base;
        options.download = update::HttpDownloader(http, nullptr, RunStop());
        options.ranges = update::HttpRanges(http, nullptr, RunStop());
        options.record = &record;
        options.partBytes = [&](const std::string& path, uint64_t done, uint64_t total,
                                bool blocks) {
            shown.push_back({path, done, total, blocks});
        };
        auto outcome = repair::RunRepair(plan, options);
        if (outcome) {
            EXPECT_TRUE(outcome->complete()) << outcome->failed[0].second.Message();
        }
        return outcome;
    }

    // The path and status of each request from the `from`th, once `count` are
    // logged, and the body bytes nginx sent for it.
    static std::vector<std::pair<std::string, long long>> Sent(const LoggedNginx& nginx,
                                                               size_t count, size_t from = 0) {
        std::vector<std::pair<std::string, long long>> out;
        const auto all = nginx.Transfers(count);
        for (size_t i = from; i < all.size(); ++i)
            out.emplace_back(all[i].request.substr(4, all[i].request.find(' ', 4) - 4) + " " +
                                 std::to_string(all[i].status),
                             all[i].bytes);
        return out;
    }

    struct Shown {
        std::string path;
        uint64_t done, total;
        bool blocks;
    };

    testing_support::ScratchInstallDir dir;
    TempFolder served;
    repair::InstallRecord record;
    trust::SignedList list;
    std::string big;
    std::string blockFile;
    std::vector<Shown> shown;
};

TEST_F(BlockRepair, FetchesOnlyTheDamagedBlocks) {
    struct Case {
        const char* name;
        std::function<void(BlockRepair&)> damage;
        // Of the file, in its one ranged request (below 0: at most that many, with
        // the parts' headers); 0: none is needed.
        long long rangeBytes;
    };
    const Case cases[] = {
        {"four bytes in one block",
         [](BlockRepair& t) {
             t.Damage({5000, 5001, 5002, 5003});
         },
         static_cast<long long>(kBlock)},
        {"the short last block", [](BlockRepair& t) { t.Damage({kBigSize - 1}); }, 1000},
        // One request with three parts: the parts' headers come on top.
        {"three scattered blocks",
         [](BlockRepair& t) {
             t.Damage({0, 4 * kBlock, 9 * kBlock});
         },
         -3 * static_cast<long long>(kBlock)},
        // The two missing blocks are adjacent: one range.
        {"cut short", [](BlockRepair&) { fs::resize_file("data/big.bin", 9 * kBlock - 10); },
         static_cast<long long>(kBlock + 1000 + kBlock)},
        // Every block of the copy is sound: it is cut to its listed size.
        {"longer than listed", [](BlockRepair& t) { WriteFile("data/big.bin", t.big + "tail"); },
         0},
    };
    LoggedNginx nginx(served.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = nginx.Transfers(0).size();
        WriteFile("data/big.bin", big);
        const ino_t smallInode = InodeOf("small.txt");
        c.damage(*this);
        shown.clear();
        auto outcome = Repair(nginx.Url("/"));
        ASSERT_TRUE(outcome) << outcome.error().Message();
        EXPECT_EQ(outcome->repaired, std::vector<std::string>{"data/big.bin"});
        EXPECT_TRUE(ReadFile("data/big.bin") == big);
        EXPECT_EQ(InodeOf("small.txt"), smallInode);
        const size_t requests = c.rangeBytes == 0 ? 1 : 2;
        const auto sent = Sent(nginx, before + requests, before);
        ASSERT_EQ(sent.size(), requests);
        EXPECT_EQ(sent[0].first, "/" + blockFile + " 200");
        EXPECT_EQ(sent[0].second, 11 * 32);
        if (requests == 2) {
            EXPECT_EQ(sent[1].first, "/data_big.bin 206");
            if (c.rangeBytes > 0)
                EXPECT_EQ(sent[1].second, c.rangeBytes);
            else
                EXPECT_LT(sent[1].second, -c.rangeBytes + 500);
            // The status line followed the damaged bytes to their end.
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back().path, "data/big.bin");
            EXPECT_TRUE(shown.back().blocks);
            EXPECT_EQ(shown.back().done, shown.back().total);
        }
        EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
    }
}

// Whatever keeps the blocks from being used ends in the whole file, the published
// one: never a file put together from bytes that are not.
TEST_F(BlockRepair, OtherwiseTheWholeFile) {
    enum Server { kNginx, kNoRanges, kLies };
    struct Case {
        const char* name;
        Server server;
        std::function<void(BlockRepair&)> prepare;
        std::vector<std::string> requests;  // paths asked, in order ("B" for the block file)
    };
    const Case cases[] = {
        {"a server without ranges", kNoRanges, {}, {"B", "/data_big.bin", "/data_big.bin"}},
        {"ranges of other bytes", kLies, {}, {"B", "/data_big.bin", "/data_big.bin"}},
        {"a block file that is not the listed one",
         kNginx,
         [](BlockRepair& t) {
             std::string b = ReadFile(t.served.path() + "/" + t.blockFile);
             b[3] ^= 1;
             WriteFile(t.served.path() + "/" + t.blockFile, b);
         },
         // Asked once more past any cache, as every listed file that arrives changed.
         {"B", "B", "/data_big.bin"}},
        {"a block file missing",
         kNginx,
         [](BlockRepair& t) { fs::remove(t.served.path() + "/" + t.blockFile); },
         {"B", "/data_big.bin"}},
        {"every block damaged",
         kNginx,
         [](BlockRepair&) { WriteFile("data/big.bin", std::string(kBigSize, 'x')); },
         {"B", "/data_big.bin"}},
    };
    LoggedNginx nginx(served.path());
    LoggedNginx noRanges(served.path(), "", false);
    ServerProcess lies("fault", served.path(), {"--rule", "big=ranges=lie"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list.blocks[0] = ServeBlocks(served.path(), "data_big.bin.0123456789abcdef", big);
        WriteFile("data/big.bin", big);
        Damage({100});
        if (c.prepare)
            c.prepare(*this);
        std::vector<std::string> asked;
        if (c.server == kLies) {
            const size_t before = lies.Requests().size();
            auto outcome = Repair(lies.Url("/"));
            ASSERT_TRUE(outcome) << outcome.error().Message();
            const auto all = lies.Requests();
            for (size_t i = before; i < all.size(); ++i)
                asked.push_back(all[i].substr(4, all[i].find(' ', 4) - 4));
        } else {
            const LoggedNginx& server = c.server == kNginx ? nginx : noRanges;
            const size_t before = server.Transfers(0).size();
            auto outcome = Repair(server.Url("/"));
            ASSERT_TRUE(outcome) << outcome.error().Message();
            for (const auto& [path, bytes] : Sent(server, before + c.requests.size(), before))
                asked.push_back(path.substr(0, path.find(' ')));
        }
        EXPECT_TRUE(ReadFile("data/big.bin") == big);
        for (std::string& a : asked) {
            if (a == "/" + blockFile)
                a = "B";
        }
        EXPECT_EQ(asked, c.requests);
        EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
    }
}

}  // namespace
}  // namespace repair_test
