// Resumed downloads through kept parts, against nginx (ranges, ETags) and the
// fault server (no ranges, no validators) on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/update/loggednginx.h"
#include "tests/update/testservers.h"
#include "transfer/gethttp.h"
#include "transfer/partstore.h"
#include "trust/blockhashes.h"
#include "trust/sha256.h"
#include "trust/signedlist.h"
#include "update/launcherstate.h"
#include "update/runprogress.h"
#include "update/runstop.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchInstallDir;
using update_test::LoggedNginx;
using update_test::RecordingWindow;
using update_test::ServerProcess;

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

trust::ListedFile Listed(const std::string& name, const std::string& bytes) {
    auto sha = trust::HashBytes(bytes);
    return {name, bytes.size(), sha ? *sha : trust::Digest{}, {}};
}

constexpr size_t kSize = 3 << 20;

class Resume : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = new std::string(fs::temp_directory_path().string() + "/orv-resume-XXXXXX");
        ASSERT_NE(mkdtemp(root->data()), nullptr);
        nginx = new LoggedNginx(*root);
        fault = new ServerProcess("fault", *root, {"--rule", "cut=drop_once=1500000"});
    }
    static void TearDownTestSuite() {
        delete fault;
        delete nginx;
        fs::remove_all(*root);
        delete root;
    }
    void SetUp() override {
        ASSERT_GT(nginx->port(), 0);
        g_bPatchActive = 1;
        // Closing the window halfway through the file.
        window.onProgress = [](int id, int pos) {
            if (id == kIdProgFile && pos >= 16)
                g_bPatchActive = 0;
        };
    }
    void TearDown() override { g_bPatchActive = 0; }

    platform::Expected<transfer::Landed> Get(const std::string& url,
                                             const trust::ListedFile* listed) {
        FileBar bar(&window, RunStop());
        return http.Download({url, "data/big.bin", listed, nullptr, &bar, RunStop()});
    }
    // The first attempt is cut off halfway, the second runs to the end.
    void CutThenResume(const std::string& url, const trust::ListedFile* listed) {
        const auto first = Get(url, listed);
        ASSERT_FALSE(first);
        ASSERT_TRUE(first.error().IsCancelled()) << first.error().Message();
        EXPECT_FALSE(dir.Exists("data/big.bin"));
        kept = transfer::PartStore().KeptBytes(url);
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, kSize);
        window.onProgress = nullptr;
        g_bPatchActive = 1;
    }
    // The one kept part's bytes.
    static std::string PartPath() {
        for (const auto& e : fs::directory_iterator(transfer::kPartsDirName)) {
            if (e.path().extension() == ".part")
                return e.path().string();
        }
        return {};
    }

    static std::string* root;
    static LoggedNginx* nginx;
    static ServerProcess* fault;
    ScratchInstallDir dir;
    RecordingWindow window;
    CGetHttp http;
    uint64_t kept = 0;
};

std::string* Resume::root;
LoggedNginx* Resume::nginx;
ServerProcess* Resume::fault;

// Listed or not, the rest is asked for with a range and only the rest is sent; the
// kept part goes once the file is in place.
TEST_F(Resume, CutDownloadGoesOnFromItsKeptBytes) {
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "unlisted");
        const std::string name = listed ? "listed.bin" : "unlisted.bin";
        const std::string bytes = Noise(kSize, listed ? 1 : 2);
        WriteAll(*root + "/" + name, bytes);
        const trust::ListedFile file = Listed(name, bytes);
        fs::remove("data/big.bin");
        const size_t before = nginx->Transfers(0).size();
        window.onProgress = [](int id, int pos) {
            if (id == kIdProgFile && pos >= 16)
                g_bPatchActive = 0;
        };
        CutThenResume(nginx->Url("/" + name), listed ? &file : nullptr);
        ASSERT_TRUE(Get(nginx->Url("/" + name), listed ? &file : nullptr));
        EXPECT_EQ(dir.Read("data/big.bin"), bytes);
        const auto sent = nginx->Transfers(before + 2);
        ASSERT_EQ(sent.size(), before + 2);
        EXPECT_EQ(sent.back().status, 206);
        EXPECT_EQ(static_cast<uint64_t>(sent.back().bytes), kSize - kept);
        EXPECT_FALSE(fs::exists(transfer::kPartsDirName));
    }
}

// If-Range with the old ETag: the server sends the new file whole, and it is not
// spliced onto the old bytes.
TEST_F(Resume, FileReplacedOnTheServerComesWhole) {
    const std::string old = Noise(kSize, 3), fresh = Noise(kSize, 4);
    WriteAll(*root + "/replaced.bin", old);
    CutThenResume(nginx->Url("/replaced.bin"), nullptr);
    WriteAll(*root + "/replaced.bin", fresh);
    // Same size: only the time tells nginx's ETag apart.
    struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimes((*root + "/replaced.bin").c_str(), later), 0);
    const size_t before = nginx->Transfers(0).size();
    ASSERT_TRUE(Get(nginx->Url("/replaced.bin"), nullptr));
    EXPECT_EQ(dir.Read("data/big.bin"), fresh);
    const auto sent = nginx->Transfers(before + 1);
    EXPECT_EQ(sent.back().status, 200);
    EXPECT_EQ(sent.back().bytes, static_cast<long long>(kSize));
}

// Bytes written after the last record are not known to be on the disk: they are
// cut off, and the range starts at the recorded length.
TEST_F(Resume, UnrecordedTailIsCutBeforeResuming) {
    const std::string bytes = Noise(kSize, 5);
    WriteAll(*root + "/torn.bin", bytes);
    CutThenResume(nginx->Url("/torn.bin"), nullptr);
    const std::string part = PartPath();
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(fs::file_size(part), kept);
    std::ofstream(part, std::ios::binary | std::ios::app) << std::string(kSize, 'X');
    const size_t before = nginx->Transfers(0).size();
    ASSERT_TRUE(Get(nginx->Url("/torn.bin"), nullptr));
    EXPECT_EQ(dir.Read("data/big.bin"), bytes);
    const auto sent = nginx->Transfers(before + 1);
    EXPECT_EQ(sent.back().status, 206);
    EXPECT_EQ(static_cast<uint64_t>(sent.back().bytes), kSize - kept);
}

// A kept byte that changed on the disk: the whole file fails its hash, the part is
// dropped and the file fetched whole once more.
TEST_F(Resume, ResumedFileWithWrongHashIsFetchedAgain) {
    const std::string bytes = Noise(kSize, 6);
    WriteAll(*root + "/flipped.bin", bytes);
    const trust::ListedFile file = Listed("flipped.bin", bytes);
    CutThenResume(nginx->Url("/flipped.bin"), &file);
    {
        std::fstream part(PartPath(), std::ios::in | std::ios::out | std::ios::binary);
        part.seekp(1000);
        part.put(static_cast<char>(~bytes[1000]));
    }
    const size_t before = nginx->Transfers(0).size();
    ASSERT_TRUE(Get(nginx->Url("/flipped.bin"), &file));
    EXPECT_EQ(dir.Read("data/big.bin"), bytes);
    const auto sent = nginx->Transfers(before + 2);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].status, 206);
    EXPECT_EQ(sent[before + 1].status, 200);
    EXPECT_EQ(sent[before + 1].bytes, static_cast<long long>(kSize));
    EXPECT_FALSE(fs::exists(transfer::kPartsDirName));
}

// With block hashes the same kept part is checked block by block first: the two
// damaged blocks come again by range, the block cut in the middle is dropped, and
// the rest resumes from there; the whole file is never asked for.
TEST_F(Resume, KeptPartWithBlockHashesIsMendedByBlock) {
    constexpr uint64_t kBlock = 64 << 10;
    const std::string bytes = Noise(kSize, 9);
    WriteAll(*root + "/blocks.bin", bytes);
    trust::ListedFile file = Listed("blocks.bin", bytes);
    trust::BlockHasher hasher(kBlock);
    hasher.Add(bytes.data(), bytes.size());
    const std::string blockFile = trust::BlockFileBytes(*hasher.Finish());
    WriteAll(*root + "/blocks.bin.0123456789abcdef.blocks", blockFile);
    file.blocks = trust::ListedBlocks{bytes.size(),     file.sha256,
                                      kBlock,           "blocks.bin.0123456789abcdef.blocks",
                                      blockFile.size(), *trust::HashBytes(blockFile)};
    CutThenResume(nginx->Url("/blocks.bin"), &file);
    ASSERT_GT(kept, 6 * kBlock);
    ASSERT_NE(kept % kBlock, 0u);
    {
        std::fstream part(PartPath(), std::ios::in | std::ios::out | std::ios::binary);
        for (uint64_t at : {kBlock + 5, 5 * kBlock + 7}) {
            part.seekp(static_cast<std::streamoff>(at));
            part.put(static_cast<char>(~bytes[at]));
        }
    }
    const size_t before = nginx->Transfers(0).size();
    ASSERT_TRUE(Get(nginx->Url("/blocks.bin"), &file));
    EXPECT_TRUE(dir.Read("data/big.bin") == bytes);
    const auto sent = nginx->Transfers(before + 3);
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(sent[before].request, "GET /blocks.bin.0123456789abcdef.blocks HTTP/1.1");
    EXPECT_EQ(sent[before].bytes, static_cast<long long>(blockFile.size()));
    // Blocks 2 and 6 in one request, their parts' headers besides.
    EXPECT_EQ(sent[before + 1].status, 206);
    EXPECT_GE(sent[before + 1].bytes, static_cast<long long>(2 * kBlock));
    EXPECT_LT(sent[before + 1].bytes, static_cast<long long>(2 * kBlock + 500));
    // The rest, from the last block the part held whole.
    EXPECT_EQ(sent[before + 2].status, 206);
    EXPECT_EQ(sent[before + 2].bytes, static_cast<long long>(kSize - kept / kBlock * kBlock));
    EXPECT_FALSE(fs::exists(transfer::kPartsDirName));
}

// The fault server ignores ranges and sends no validator. A listed file's part is
// asked to go on (the hash guards it), gets the whole file and starts over; an
// unlisted file keeps no part at all, since nothing could guard a range.
TEST_F(Resume, ServerWithoutRangesGivesTheRightFile) {
    const std::string bytes = Noise(kSize, 7);
    WriteAll(*root + "/cut-listed.bin", bytes);
    WriteAll(*root + "/cut-plain.bin", bytes);
    const trust::ListedFile file = Listed("cut-listed.bin", bytes);
    window.onProgress = nullptr;

    const std::string url = fault->Url("/cut-listed.bin");
    const auto first = Get(url, &file);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), platform::Error::Kind::kNetwork);
    EXPECT_GT(transfer::PartStore().KeptBytes(url), 0u);
    ASSERT_TRUE(Get(url, &file));
    EXPECT_EQ(dir.Read("data/big.bin"), bytes);
    const auto heads = fault->RequestHeads();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_NE(heads.back().find("Range: bytes="), std::string::npos);
    EXPECT_EQ(heads.back().find("If-Range"), std::string::npos);

    fs::remove("data/big.bin");
    const std::string plain = fault->Url("/cut-plain.bin");
    ASSERT_FALSE(Get(plain, nullptr));
    EXPECT_FALSE(fs::exists(transfer::kPartsDirName));
    ASSERT_TRUE(Get(plain, nullptr));
    EXPECT_EQ(dir.Read("data/big.bin"), bytes);
    EXPECT_EQ(fault->RequestHeads().back().find("Range:"), std::string::npos);
}

// Below 1 MB a download starts over: no part, no range.
TEST_F(Resume, SmallFileKeepsNoPart) {
    const std::string bytes = Noise(600000, 8);
    WriteAll(*root + "/small.bin", bytes);
    const trust::ListedFile file = Listed("small.bin", bytes);
    ASSERT_FALSE(Get(nginx->Url("/small.bin"), &file));
    EXPECT_FALSE(fs::exists(transfer::kPartsDirName));
    g_bPatchActive = 1;
    window.onProgress = nullptr;
    ASSERT_TRUE(Get(nginx->Url("/small.bin"), &file));
    EXPECT_EQ(dir.Read("data/big.bin"), bytes);
}

}  // namespace
