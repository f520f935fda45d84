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

// A scratch installation with its record, a served folder and the list that
// describes it; a repair runs against a server with a downloader of its own, so
// that what one learns of its server is not another's.
class PartsRepairTest : public ::testing::Test {
  public:  // the cases' lambdas damage and serve through it
    void SetUp() override {
        g_bPatchActive = 1;
        ASSERT_TRUE(record.Open());
    }
    void TearDown() override { g_bPatchActive = 0; }

    // Verifies, plans and runs the repair against `base`.
    platform::Expected<repair::RepairOutcome> Repair(const std::string& base) {
        repair::VerifyOptions check;
        check.list = &list;
        check.depth = repair::Depth::kFull;
        auto report = repair::Verify(record, check);
        EXPECT_TRUE(report.has_value());
        const repair::RepairPlan plan = repair::PlanRepair(report->problems, &list);
        CGetHttp http;
        repair::RepairOptions options;
        options.baseUrl = base;
        options.download = update::HttpDownloader(http, nullptr, RunStop());
        options.ranges = update::HttpRanges(http, nullptr, RunStop());
        options.record = &record;
        options.partBytes = [&](const repair::PartBytes& p) { shown.push_back(p); };
        options.entriesFrom = 0;  // the fixtures' archives are small
        return repair::RunRepair(plan, options);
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

    testing_support::ScratchInstallDir dir;
    TempFolder served;
    repair::InstallRecord record;
    trust::SignedList list;
    std::vector<repair::PartBytes> shown;
};

// A set of one large plain file with block hashes beside one small one, installed.
class BlockRepair : public PartsRepairTest {
  public:
    void SetUp() override {
        PartsRepairTest::SetUp();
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
    // Flips byte `at` of the installed copy.
    void Damage(std::initializer_list<size_t> at) {
        std::string bytes = ReadFile("data/big.bin");
        for (size_t i : at)
            bytes[i] ^= 0x5A;
        WriteFile("data/big.bin", bytes);
    }

    std::string big;
    std::string blockFile;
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
        EXPECT_TRUE(outcome->complete());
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
            EXPECT_TRUE(outcome->complete());
            const auto all = lies.Requests();
            for (size_t i = before; i < all.size(); ++i)
                asked.push_back(all[i].substr(4, all[i].find(' ', 4) - 4));
        } else {
            const LoggedNginx& server = c.server == kNginx ? nginx : noRanges;
            const size_t before = server.Transfers(0).size();
            auto outcome = Repair(server.Url("/"));
            ASSERT_TRUE(outcome) << outcome.error().Message();
            EXPECT_TRUE(outcome->complete());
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

// An archive of many entries, large enough that its tail (the last 65,557 bytes)
// holds only a few of them, installed; and one whose directory alone is longer
// than that tail.
class EntryRepair : public PartsRepairTest {
  public:
    void SetUp() override {
        PartsRepairTest::SetUp();
        zipfixture::Archive pack;
        for (int i = 0; i < 20; ++i)
            pack.entries.push_back({.name = Name(i),
                                    .data = zipfixture::Noise(8000, i),
                                    .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
        pack.entries.push_back(
            {.name = "data/text.txt", .data = std::string(30000, 't'), .method = 8});
        zipfixture::Archive many;
        for (int i = 0; i < 700; ++i)
            many.entries.push_back({.name = "many/" + std::string(100, 'n') + std::to_string(i),
                                    .data = std::to_string(i)});
        Serve("data_pack.zip", pack);
        Serve("data_many.zip", many);
        // One stored entry (of two blocks) has block hashes.
        list.blocks.push_back(
            ServeBlocks(served.path(), "data_e104.bin.0123456789abcdef", pack.entries[4].data));
        ASSERT_TRUE(record.Commit());
    }

    static std::string Name(int i) { return "data/e" + std::to_string(100 + i) + ".bin"; }

    void Serve(const std::string& name, const zipfixture::Archive& a) {
        const std::string bytes = zipfixture::Build(a);
        archives[name] = a;
        WriteFile(served.path() + "/" + name, bytes);
        trust::ListedFile file{name, bytes.size(), Sha(bytes), {}};
        for (const zipfixture::Entry& e : a.entries) {
            file.entries.push_back({e.name, e.data.size(), Sha(e.data)});
            WriteFile(e.name, e.data);
            ASSERT_TRUE(record.NoteFile(e.name, Sha(e.data)));
        }
        list.files.push_back(std::move(file));
    }

    std::string Want(const std::string& archive, size_t entry) const {
        return archives.at(archive).entries[entry].data;
    }

    std::map<std::string, zipfixture::Archive> archives;
};

TEST_F(EntryRepair, FetchesTheDirectoryAndTheDamagedEntriesOnly) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, size_t>> damaged;  // archive, entry
        std::vector<std::string> requests;                    // "path status"
        // Bytes sent in all: the tail, the entries' data, a local header and the
        // slack asked for a longer extra field each (and parts' headers).
        long long atMost;
    };
    const long long tail = 65557;
    const Case cases[] = {
        {"one entry before the tail",
         {{"data_pack.zip", 3}},
         {"/data_pack.zip 206", "/data_pack.zip 206"},
         tail + 8000 + 400},
        {"two entries: one request for both",
         {{"data_pack.zip", 1}, {"data_pack.zip", 6}},
         {"/data_pack.zip 206", "/data_pack.zip 206"},
         tail + 2 * 8000 + 1000},
        {"an entry within the tail", {{"data_pack.zip", 20}}, {"/data_pack.zip 206"}, tail},
        {"a directory longer than the tail",
         {{"data_many.zip", 3}},
         {"/data_many.zip 206", "/data_many.zip 206", "/data_many.zip 206"},
         0},
    };
    LoggedNginx nginx(served.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, ino_t> sound;
        for (const auto& [name, a] : archives) {
            for (const zipfixture::Entry& e : a.entries)
                sound[e.name] = InodeOf(e.name);
        }
        for (const auto& [archive, entry] : c.damaged) {
            const std::string path = archives[archive].entries[entry].name;
            WriteFile(path, "damaged");
            sound.erase(path);
        }
        const size_t before = nginx.Transfers(0).size();
        shown.clear();
        auto outcome = Repair(nginx.Url("/"));
        ASSERT_TRUE(outcome) << outcome.error().Message();
        ASSERT_TRUE(outcome->complete()) << outcome->failed[0].second.Message();
        EXPECT_EQ(outcome->repaired.size(), c.damaged.size());
        for (const auto& [archive, entry] : c.damaged)
            EXPECT_TRUE(ReadFile(archives[archive].entries[entry].name) == Want(archive, entry));
        for (const auto& [path, inode] : sound)
            EXPECT_EQ(InodeOf(path), inode) << path;
        std::vector<std::string> asked;
        long long bytes = 0;
        for (const auto& [request, sent] : Sent(nginx, before + c.requests.size(), before)) {
            asked.push_back(request);
            bytes += sent;
        }
        EXPECT_EQ(asked, c.requests);
        if (c.atMost > 0) {
            EXPECT_LE(bytes, c.atMost);
        }
        if (c.damaged.size() == 1 && c.requests.size() > 1) {
            ASSERT_FALSE(shown.empty());
            EXPECT_FALSE(shown.back().blocks);
            EXPECT_EQ(shown.back().files, 1u);
            EXPECT_EQ(shown.back().done, shown.back().total);
        }
        EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
    }
}

// A stored entry whose contents have block hashes is mended where its data lies in
// the archive: its local header says where, and only its damaged block comes.
TEST_F(EntryRepair, AStoredEntryWithBlockHashesIsMendedByTheBlock) {
    LoggedNginx nginx(served.path());
    std::string copy = Want("data_pack.zip", 4);
    copy[5000] ^= 1;
    WriteFile(Name(4), copy);
    auto outcome = Repair(nginx.Url("/"));
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_TRUE(outcome->complete());
    EXPECT_TRUE(ReadFile(Name(4)) == Want("data_pack.zip", 4));
    std::vector<std::string> asked;
    std::vector<long long> bytes;
    for (const auto& [request, sent] : Sent(nginx, 4)) {
        asked.push_back(request.find(".blocks") == std::string::npos ? request : "blocks");
        bytes.push_back(sent);
    }
    // The tail, the entry's local header, its block file, its second block.
    EXPECT_EQ(asked, (std::vector<std::string>{"/data_pack.zip 206", "/data_pack.zip 206", "blocks",
                                               "/data_pack.zip 206"}));
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes[1], 30);
    EXPECT_EQ(bytes[2], 64);
    EXPECT_EQ(bytes[3], 8000 - 4096);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().blocks);
    EXPECT_EQ(shown.back().path, Name(4));

    // Its CRC-32 is judged as when it is unpacked: a directory whose CRC-32 for it is
    // another (the bytes still the listed ones) refuses it, and then the archive.
    zipfixture::Archive crc = archives["data_pack.zip"];
    crc.entries[4].cdCrc = 0x12345678;
    crc.entries[4].lhCrc = 0x12345678;
    WriteFile(served.path() + "/data_pack.zip", zipfixture::Build(crc));
    WriteFile(Name(4), copy);
    auto refused = Repair(nginx.Url("/"));
    ASSERT_TRUE(refused) << refused.error().Message();
    ASSERT_EQ(refused->failed.size(), 1u);
    EXPECT_EQ(refused->failed[0].first, Name(4));
    EXPECT_TRUE(ReadFile(Name(4)) == copy);
}

// Whatever keeps an entry from being used by itself ends in the whole archive,
// checked against the list; nothing is ever put together from other bytes.
TEST_F(EntryRepair, OtherwiseTheWholeArchive) {
    enum Server { kNginx, kNoRanges, kLies };
    struct Case {
        const char* name;
        Server server;
        std::function<void(EntryRepair&)> prepare;
        bool repaired;
        std::vector<std::string> statuses;  // of the requests, in order
    };
    const Case cases[] = {
        {"a server without ranges", kNoRanges, {}, true, {"200", "200"}},
        // The tail, then the entry (read, and refused by its CRC-32): the whole.
        {"entry bytes other than published", kLies, {}, true, {"206", "206", "200"}},
        {"a directory that is not the listed one",
         kNginx,
         [](EntryRepair& t) {
             // Served: an archive of other names; the list still names the first.
             zipfixture::Archive other = t.archives["data_pack.zip"];
             other.entries[5].name = "data/e999.bin";
             WriteFile(t.served.path() + "/data_pack.zip", zipfixture::Build(other));
         },
         // The whole archive is refused too, once more past any cache.
         false,
         {"206", "200", "200"}},
    };
    LoggedNginx nginx(served.path());
    LoggedNginx noRanges(served.path(), "", false);
    ServerProcess lies("fault", served.path(), {"--rule", "pack=ranges=lie&lie_at=200"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(served.path() + "/data_pack.zip", zipfixture::Build(archives["data_pack.zip"]));
        const std::string path = Name(2);
        WriteFile(path, "damaged");
        if (c.prepare)
            c.prepare(*this);
        std::vector<std::string> statuses;
        if (c.server == kLies) {
            const size_t before = lies.RequestHeads().size();
            auto outcome = Repair(lies.Url("/"));
            ASSERT_TRUE(outcome) << outcome.error().Message();
            const auto heads = lies.RequestHeads();
            for (size_t i = before; i < heads.size(); ++i)
                statuses.push_back(heads[i].find("Range:") == std::string::npos ? "200" : "206");
            EXPECT_TRUE(outcome->complete());
        } else {
            const LoggedNginx& server = c.server == kNginx ? nginx : noRanges;
            const size_t before = server.Transfers(0).size();
            auto outcome = Repair(server.Url("/"));
            ASSERT_TRUE(outcome) << outcome.error().Message();
            const auto sent = server.Transfers(before + c.statuses.size());
            for (size_t i = before; i < sent.size(); ++i)
                statuses.push_back(std::to_string(sent[i].status));
            EXPECT_EQ(outcome->complete(), c.repaired);
        }
        EXPECT_EQ(statuses, c.statuses);
        if (c.repaired)
            EXPECT_TRUE(ReadFile(path) == Want("data_pack.zip", 2));
        else
            EXPECT_EQ(ReadFile(path), "damaged");
        EXPECT_FALSE(fs::exists(repair::kRepairStagingDir));
    }
}

}  // namespace
}  // namespace repair_test
