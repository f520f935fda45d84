// The delta step against nginx: which installed copies it rebuilds, which patches
// it asks for, and that everything else is left for the full download.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "publish/deltamake.h"
#include "tests/support/testsupport.h"
#include "tests/trust/deltafixture.h"
#include "tests/update/testservers.h"
#include "tests/update/workerfixture.h"
#include "trust/sha256.h"
#include "update/deltastep.h"
#include "update/launcherstate.h"
#include "update/runstop.h"
#include "update/signedfetch.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchInstallDir;
using update_test::ServerProcess;

// Dereferences the result unchecked, so it relies on hashing an in-memory string succeeding.
trust::Digest Hash(const std::string& bytes) {
    return *trust::HashBytes(bytes);
}

// Reads in binary so that patch bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Two versions of a file, a third copy of the old one's size that is no base,
// and patches to the new one served from both.
struct Versions {
    // Both old copies are 300000 bytes long, so a size check cannot tell them apart and the hash
    // has to. `target` is built from `base`, which must stay declared before it.
    std::string base = trusttest::DataBytes(300000, 1);
    std::string other = trusttest::DataBytes(300000, 9);
    std::string target = trusttest::EditedVersion(base, 0.05, 3000, 2);
};

// The server and the patches are made once for the suite, while each test builds its own
// `versions`. The two agree because the same arguments to DataBytes and EditedVersion give the
// same bytes.
class DeltaStepTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string tmpl = fs::temp_directory_path().string() + "/orv-delta-srv-XXXXXX";
        // mkdtemp writes the final name over the X's in place, which is why it gets the string's
        // own writable buffer.
        root = new std::string(mkdtemp(tmpl.data()));
        const Versions v;
        Write(*root + "/base", v.base);
        Write(*root + "/other", v.other);
        Write(*root + "/target", v.target);
        for (const char* from : {"base", "other"}) {
            auto made = publish::MakeDelta(*root + "/" + from, *root + "/target",
                                           *root + "/from-" + from + ".zst");
            ASSERT_TRUE(made) << made.error().Message();
        }
        // Started once the files are in place. A failed ASSERT above returns before this line and
        // leaves `nginx` null, which the teardown can still delete.
        nginx = new ServerProcess("nginx", *root);
    }
    static void TearDownTestSuite() {
        delete nginx;
        fs::remove_all(*root);
        delete root;
    }
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // MakeDelta or the server reads them.
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The flag stands for a run in progress: with it at 0 the delta step reports a cancelled run,
    // so each test starts with it at 1.
    void SetUp() override { g_bPatchActive = 1; }
    void TearDown() override { g_bPatchActive = 0; }

    // The delta line of the served patch from `from` ("base" or "other") to the
    // target, for `path`.
    trust::ListedDelta Line(const std::string& path, const std::string& from,
                            const std::string& served = "") const {
        // The line describes the real patch from `from`, whatever name it is served under. Giving
        // "base" with served "from-other.zst" thus makes the server answer with bytes that do not
        // fit the line.
        const std::string patch = Slurp(*root + "/from-" + from + ".zst");
        trust::ListedDelta d = trusttest::DeltaLine(
            path, from == "base" ? versions.base : versions.other, versions.target, patch);
        d.patchName = served.empty() ? "from-" + from + ".zst" : served;
        return d;
    }
    trust::ListedFile Plain(const std::string& name) const {
        return {name, versions.target.size(), Hash(versions.target), {}};
    }
    // Counts since the server started, across all tests of the suite, so callers compare a count
    // taken before with one taken after. The whole request line must match.
    size_t Requested(const std::string& name) const {
        size_t n = 0;
        for (const auto& r : nginx->Requests())
            n += r == "GET /" + name + " HTTP/1.1";
        return n;
    }
    // The context keeps a pointer to `http`, so the caller's object must outlive it.
    update::DeltaStepContext Context(CGetHttp& http) const {
        return {&http, nginx->Url("/"), nullptr, nullptr, RunStop()};
    }

    static inline std::string* root = nullptr;
    static inline ServerProcess* nginx = nullptr;
    const Versions versions;
};

TEST_F(DeltaStepTest, RebuildsOnlyFromAListedBaseAndLeavesTheRestForTheFullFile) {
    struct Row {
        const char* what;
        std::optional<std::string> installed;  // data/big.bin's copy, under `spelling`
        std::string spelling = "data/big.bin";
        std::vector<std::string> from;  // deltas offered, in list order
        std::string served;             // the patch's name on the server, when not its own
        bool brought;
        // A count of 0 is a check too: it shows that a patch was ruled out without being asked
        // for.
        std::map<std::string, size_t> requests;  // patch name -> times asked
        bool targetDiffers = false;              // the delta rebuilds other bytes
    };
    const Versions& v = versions;
    const std::vector<Row> rows = {
        {"the base, named in another case",
         v.base,
         "DATA/Big.BIN",
         {"base"},
         "",
         true,
         {{"from-base.zst", 1}}},
        {"the second delta's base",
         v.base,
         "data/big.bin",
         {"other", "base"},
         "",
         true,
         {{"from-base.zst", 1}, {"from-other.zst", 0}}},
        {"already the target: nothing asked",
         v.target,
         "data/big.bin",
         {"base"},
         "",
         true,
         {{"from-base.zst", 0}}},
        {"no installed copy",
         std::nullopt,
         "data/big.bin",
         {"base"},
         "",
         false,
         {{"from-base.zst", 0}}},
        {"a copy of the base's size that is no base",
         v.other,
         "data/big.bin",
         {"base"},
         "",
         false,
         {{"from-base.zst", 0}}},
        {"a copy of another size",
         v.base + "x",
         "data/big.bin",
         {"base"},
         "",
         false,
         {{"from-base.zst", 0}}},
        {"the patch missing on the server",
         v.base,
         "data/big.bin",
         {"base"},
         "gone.zst",
         false,
         {{"gone.zst", 1}}},
        {"the patch served is another one",
         v.base,
         "data/big.bin",
         {"base"},
         "from-other.zst",
         false,
         // Refused bytes are asked for once more past caches before the full file.
         {{"from-other.zst", 2}}},
        {"a delta to bytes the file does not install",
         v.base,
         "data/big.bin",
         {"base"},
         "",
         false,
         {{"from-base.zst", 0}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchInstallDir dir;
        if (row.installed) {
            // The copy is placed under the row's own spelling while the delta line says
            // data/big.bin, so the first row passes only if the installed file is found regardless
            // of case.
            fs::create_directories(dir.File(fs::path(row.spelling).parent_path().string()));
            dir.Write(row.spelling, *row.installed);
        }
        trust::SignedList list;
        for (const std::string& from : row.from) {
            list.deltas.push_back(Line("data/big.bin", from, row.served));
            // Flipping one bit of the target hash makes the delta lead to bytes other than those
            // Plain lists, so it must be dropped before its patch is requested.
            if (row.targetDiffers)
                list.deltas.back().targetSha256[0] ^= 1;
        }
        std::map<std::string, size_t> before;
        for (const auto& [name, n] : row.requests)
            before[name] = Requested(name);

        CGetHttp http;
        auto got = update::BringByDeltas(list, Plain("data_big.bin"), false, Context(http));
        // A missing or unfit patch is not an error: the call succeeds and merely reports the file
        // as not brought, which leaves it to the full download.
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->All(), row.brought);
        EXPECT_EQ(got->Has("Data/BIG.bin"), row.brought);
        for (const auto& [name, n] : row.requests)
            EXPECT_EQ(Requested(name) - before[name], n) << name;
        const std::string now = dir.Read(row.spelling);
        if (row.brought)
            EXPECT_TRUE(now == v.target);
        else
            EXPECT_TRUE(row.installed ? now == *row.installed : !dir.Exists(row.spelling));
        // Neither the patch nor a rebuilt file is left beside it.
        if (row.installed) {
            // For DATA/Big.BIN this also shows that the rebuilt file replaced that copy: a second
            // one written as data/big.bin would make two.
            EXPECT_EQ(dir.List().size(), 1u);
        }
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".orv-part"), std::string::npos)
                << e.path();
    }
}

TEST_F(DeltaStepTest, AnArchiveIsBroughtOnlyWhenEveryEntryIs) {
    ScratchInstallDir dir;
    fs::create_directories(dir.File("data"));
    dir.Write("data/big.bin", versions.base);
    trust::SignedList list;
    list.deltas.push_back(Line("data/big.bin", "base"));
    // data_big.zip is not on the server, so whatever is brought here can come only from the patch.
    trust::ListedFile archive{"data_big.zip", 1234, {}, {}};
    archive.entries.push_back({"data/big.bin", versions.target.size(), Hash(versions.target)});
    CGetHttp http;

    auto alone = update::BringByDeltas(list, archive, true, Context(http));
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->All());

    // The first call turned the copy into the target, which would now count as brought without any
    // patch. Putting the base back makes the second call rebuild it again.
    dir.Write("data/big.bin", versions.base);
    // This entry has neither a delta nor an installed copy, so it cannot be brought. The archive
    // as a whole then fails All(), yet the rebuilt data/big.bin is kept and counted.
    archive.entries.push_back({"data/note.txt", 3, Hash("new")});
    auto beside = update::BringByDeltas(list, archive, true, Context(http));
    ASSERT_TRUE(beside);
    EXPECT_FALSE(beside->All());
    EXPECT_EQ(beside->count(), 1u);
    EXPECT_TRUE(beside->Has("data/big.bin"));
    EXPECT_FALSE(beside->Has("data/note.txt"));
    EXPECT_TRUE(dir.Read("data/big.bin") == versions.target);

    // An archive that installs nothing is never "all brought".
    EXPECT_FALSE(update::DeltaBrought(trust::ListedFile{"empty.zip", 22, {}, {}}, true).All());
}

TEST_F(DeltaStepTest, ACancelledRunStopsAndLeavesTheCopy) {
    ScratchInstallDir dir;
    fs::create_directories(dir.File("data"));
    dir.Write("data/big.bin", versions.base);
    trust::SignedList list;
    list.deltas.push_back(Line("data/big.bin", "base"));
    CGetHttp http;
    // Undoes what SetUp set before the step begins. The base and its delta are both usable, so the
    // flag is what stops the rebuild, and it comes back as an error, unlike an unfit patch.
    g_bPatchActive = 0;
    auto got = update::BringByDeltas(list, Plain("data_big.bin"), false, Context(http));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsCancelled());
    EXPECT_TRUE(dir.Read("data/big.bin") == versions.base);
}

// A delta counts when its path names an entry, its base size equals the installed size and its
// target hash is the entry's. The need is then that of one single delta, not a sum over them.
TEST(DeltaSpaceNeed, CountsThePatchAndTheRebuiltFileOfTheWorstUsableDelta) {
    const trust::Digest t1 = Hash("t1"), t2 = Hash("t2");
    // No base hash is filled in: the estimate goes by the installed size and does not need the
    // copy's contents.
    auto delta = [](const char* path, uint64_t base, uint64_t target, const trust::Digest& sha,
                    uint64_t patch) {
        trust::ListedDelta d;
        d.path = path;
        d.baseSize = base;
        d.targetSize = target;
        d.targetSha256 = sha;
        d.patchSize = patch;
        return d;
    };
    trust::ListedFile archive{
        "data_a.zip", 5000, {}, {{"data/a.bin", 900, t1}, {"b.bin", 700, t2}}};
    struct Row {
        const char* what;
        std::vector<trust::ListedDelta> deltas;
        std::map<std::string, uint64_t> current;
        uint64_t patch, rebuilt;
    };
    // In the last row the deltas need 50 + 900 = 950 and 400 + 700 = 1100 bytes, so the second is
    // the worst. The result is its own pair, 400 and 700; separate maxima would give 400 and 900.
    const std::vector<Row> rows = {
        {"no delta", {}, {{"data/a.bin", 800}}, 0, 0},
        {"the base's size installed",
         {delta("data/a.bin", 800, 900, t1, 50)},
         {{"data/a.bin", 800}},
         50,
         900},
        {"another size installed",
         {delta("data/a.bin", 800, 900, t1, 50)},
         {{"data/a.bin", 801}},
         0,
         0},
        {"nothing installed", {delta("data/a.bin", 800, 900, t1, 50)}, {}, 0, 0},
        {"a delta to other bytes",
         {delta("data/a.bin", 800, 900, t2, 50)},
         {{"data/a.bin", 800}},
         0,
         0},
        {"the worst of two entries",
         {delta("data/a.bin", 800, 900, t1, 50), delta("B.BIN", 600, 700, t2, 400)},
         {{"data/a.bin", 800}, {"b.bin", 600}},
         400,
         700},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        trust::SignedList list;
        list.deltas = row.deltas;
        const update::DeltaSpace need =
            update::DeltaSpaceNeed(list, archive, true, [&](const std::string& path) {
                // The lookup is exact and a missing path counts as size 0. The B.BIN delta is
                // therefore usable only if the size is asked for as b.bin, the entry's spelling.
                auto it = row.current.find(path);
                return it == row.current.end() ? uint64_t{0} : it->second;
            });
        EXPECT_EQ(need.patch, row.patch);
        EXPECT_EQ(need.rebuilt, row.rebuilt);
    }
}

}  // namespace

namespace worker_delta {

using worker_test::WorkerTest;

// The worker with a signed list that offers a delta for its one plain file.
class DeltaWorkerTest : public WorkerTest {};

TEST_F(DeltaWorkerTest, APatchStandsInForTheFileUnderItsStatusAndMovesTheFileBar) {
    const Versions v;
    root->Write("big.base", v.base);
    // The full file is served as well, so the worker could fall back to it; the zero fetches
    // checked below show that the patch did the work.
    root->Write("data_big.bin", v.target);
    auto made = publish::MakeDelta(root->path() + "/big.base", root->path() + "/data_big.bin",
                                   root->path() + "/big.zst");
    ASSERT_TRUE(made) << made.error().Message();
    fs::create_directories(dir.File("data"));
    dir.Write("data/big.bin", v.base);

    trust::SignedList list;
    list.files.push_back({"data_big.bin", v.target.size(), Hash(v.target), {}});
    list.deltas.push_back(
        trusttest::DeltaLine("data/big.bin", v.base, v.target, Slurp(root->path() + "/big.zst")));
    list.deltas.back().patchName = "big.zst";
    // The list goes to the fixture before Run and is taken back right after, so it applies to this
    // run alone.
    set.list = list;
    Run({{10095, "data_big.bin"}}, 10095);
    set.list.reset();

    EXPECT_EQ(Fetched("data_big.bin"), 0u);
    EXPECT_EQ(Fetched("big.zst"), 1u);
    EXPECT_TRUE(dir.Read("data/big.bin") == v.target);
    // A file rebuilt from a patch must advance the installed version just as a downloaded one
    // would.
    EXPECT_EQ(worker_test::ConfigVersion(dir), 10095);
    EXPECT_TRUE(Finished());
    // The file's status, then the bar moving with the patch's bytes (before the
    // finish's caption, after which both bars are set full).
    const std::vector<std::string> calls = window.Calls();
    const auto status =
        std::find(calls.begin(), calls.end(), "status Downloading file (data_big.bin)");
    ASSERT_NE(status, calls.end());
    int highest = 0;
    // Looks from the file's status up to the next status call or the end. rfind at position 0
    // tests for a prefix, and substr(9) skips the nine characters of "pos 1007 " to reach the
    // number.
    for (auto it = status + 1; it != calls.end() && it->rfind("status ", 0) != 0; ++it) {
        if (it->rfind("pos 1007 ", 0) == 0)
            highest = std::max(highest, std::stoi(it->substr(9)));
    }
    // `highest` starts at 0, so a bar that never moved during the patch fails here.
    EXPECT_GE(highest, 31);
}

}  // namespace worker_delta
