// The space check: what a run needs at its worst moment, its message with both
// figures, and the refusal against the installation's real file system.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "repair/spacecheck.h"
#include "tests/repair/repairfixture.h"
#include "tests/support/testsupport.h"

namespace repair_test {
namespace {

using repair::SpaceItem;
using repair::SpaceNeed;
using repair::SpaceNeeded;

constexpr uint64_t kMiB = 1 << 20;
// The expected figures below add this on top of the files' own bytes, so a new 10 MiB file is
// expected to need 14 MiB.
constexpr uint64_t kReserve = 4 * kMiB;

// Runs SpaceNeeded against a map instead of a disk: a path missing from `present` counts as 0
// bytes there. The default block of 1 switches rounding off, so a case can state exact sums. With
// blocks of 4096, a 1-byte file counts 4096 and a 4097-byte one 8192.
uint64_t Need(const std::vector<SpaceItem>& items,
              const std::map<std::string, uint64_t>& present = {}, uint64_t block = 1) {
    return SpaceNeeded(items, block, [&](const std::string& path) {
        auto it = present.find(path);
        return it == present.end() ? uint64_t{0} : it->second;
    });
}

// Each figure is the peak of the run, not its final growth. The archive case adds the 5 MiB
// download, e1's growth from 2 to 6, e2's 1 and e3's 3, then 6 for the largest entry's temporary:
// 19 MiB. In the delta after a grown file, 10 MiB stay in use while a 1 MiB patch and an 8 MiB
// copy join them, again 19. Replacing two 10 MiB files in turn peaks at 10, because the first old
// copy is gone before the second file starts.
TEST(SpaceNeeded, CountsGrowthAndTheWorstMoment) {
    const SpaceItem plain10{"a.dat", 10 * kMiB};
    struct Case {
        const char* what;
        std::vector<SpaceItem> items;
        std::map<std::string, uint64_t> present;
        uint64_t need;  // without the reserve
    } cases[] = {
        {"a new file", {plain10}, {}, 10 * kMiB},
        {"a file replaced by one as large: both lie side by side a moment",
         {plain10},
         {{"a.dat", 10 * kMiB}},
         10 * kMiB},
        {"a file that shrinks", {plain10}, {{"a.dat", 30 * kMiB}}, 10 * kMiB},
        {"one path written twice: the second beside the first",
         {plain10, {"a.dat", 4 * kMiB}},
         {},
         14 * kMiB},
        {"an archive: its download beside its entries, two unpacked at a time",
         {{"x.zip", 5 * kMiB, true, true, {{"e1", 6 * kMiB}, {"e2", 1 * kMiB}, {"e3", 3 * kMiB}}}},
         {{"e1", 2 * kMiB}},
         5 * kMiB + 4 * kMiB + 1 * kMiB + 3 * kMiB + 6 * kMiB},
        {"a kept part needs only the rest",
         {{"a.dat", 10 * kMiB, true, false, {}, 6 * kMiB}},
         {},
         4 * kMiB},
        {"sizes from Content-Length get 10% more", {{"a.dat", 10 * kMiB, false}}, {}, 11 * kMiB},
        {"an archive without listed entries: its download again, unpacked",
         {{"x.zip", 10 * kMiB, false, true}},
         {},
         22 * kMiB},
        {"a delta's patch and rebuilt copy, when more than the file's download",
         {{"a.dat", 10 * kMiB, true, false, {}, 0, 2 * kMiB, 30 * kMiB}},
         {{"a.dat", 29 * kMiB}},
         32 * kMiB},
        {"a delta after a file that grew counts from there",
         {plain10, {"b.dat", 1 * kMiB, true, false, {}, 0, 1 * kMiB, 8 * kMiB}},
         {},
         19 * kMiB},
        {"what earlier files freed is there for later ones",
         {plain10, {"b.dat", 10 * kMiB}},
         {{"a.dat", 10 * kMiB}, {"b.dat", 10 * kMiB}},
         10 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Need(c.items, c.present), c.need + kReserve);
    }
    // Every file takes whole blocks.
    EXPECT_EQ(Need({{"a", 1}, {"b", 4097}}, {}, 4096), 4096 + 8192 + kReserve);
}

// A name the list does not hold, here gone.zip, yields no item and no error, so three names give
// two items. Underscores in a server name become slashes in the item's path.
TEST(SpaceNeeded, ItemsOfARunComeFromTheList) {
    const GameSet set;
    const auto items =
        repair::SpaceItemsOf(set.list, {"data_ui_pack.zip", "gone.zip", "sound_bells.txt"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, "data/ui/pack.zip");
    EXPECT_TRUE(items[0].archive);
    EXPECT_EQ(items[0].download, set.files[0].bytes.size());
    ASSERT_EQ(items[0].entries.size(), 3u);
    // Entry sizes are the unpacked ones, while `download` is the size of the built zip.
    EXPECT_EQ(items[0].entries[2], (std::pair<std::string, uint64_t>{"data/ui/c.bmp", 20000}));
    EXPECT_EQ(items[1].path, "sound/bells.txt");
    EXPECT_FALSE(items[1].archive);
    EXPECT_EQ(items[1].download, 10u);
    // At its worst the archive lies beside all its entries and, unpacked at the same
    // time as the last, the largest one's temporary.
    EXPECT_EQ(Need(items), items[0].download + 70000 + 5000 + 20000 + 70000 + kReserve);
}

// Worked through for the first case: 1536 MiB and one byte is just over 1.5 GB and reads 1.6,
// while 1500 MiB and a little is about 1.46 GB and reads 1.4. The unit changes at 1024 MB, so
// 1,023 MB is still given in MB.
TEST(SpaceNeed, MessageGivesBothFigures) {
    struct Case {
        uint64_t needed, free;
        const char* message;
    } cases[] = {
        // Needed rounds up, free down: they never read the same.
        {1536 * kMiB + 1, 1500 * kMiB + 5, "Not enough disk space.\nNeeded: 1.6 GB, free: 1.4 GB"},
        {kMiB / 2, kMiB / 4, "Not enough disk space.\nNeeded: 1 MB, free: 0 MB"},
        {1229 * kMiB, 300 * kMiB + 7, "Not enough disk space.\nNeeded: 1.3 GB, free: 300 MB"},
        {2048ull * 1024 * kMiB, 1023 * kMiB,
         "Not enough disk space.\nNeeded: 2,048.0 GB, free: 1,023 MB"},
    };
    for (const Case& c : cases) {
        const SpaceNeed need{c.needed, c.free};
        EXPECT_FALSE(need.enough());
        EXPECT_EQ(need.Message(), c.message);
    }
    // Exactly as much free as needed is enough; only a shortfall refuses.
    EXPECT_TRUE((SpaceNeed{5, 5}.enough()));
}

TEST(CheckSpace, RefusesWhatTheFileSystemCannotHold) {
    testing_support::ScratchInstallDir dir;
    auto fs = repair::FreeSpace(".");
    ASSERT_TRUE(fs);
    const uint64_t free = fs->first;
    EXPECT_TRUE(repair::CheckSpace({{"small.dat", 1000}}));

    // The 64 GiB margin keeps the file too large even if other programs free some space between
    // this reading and the checks below.
    const std::vector<SpaceItem> huge = {{"huge.dat", free + (64ull << 30)}};
    auto measured = repair::MeasureSpace(huge);
    ASSERT_TRUE(measured);
    // Only a lower bound, since the block size and what else is counted depend on the file system
    // the test runs on.
    EXPECT_GE(measured->needed, huge[0].download);
    auto refused = repair::CheckSpace(huge);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsNoSpace());
    // The figures differ from machine to machine, so only the fixed words are compared; rfind from
    // position 0 tests for a prefix.
    EXPECT_EQ(refused.error().cause().rfind("Not enough disk space.\nNeeded: ", 0), 0u);
    EXPECT_NE(refused.error().cause().find(", free: "), std::string::npos);

    // Files already there count as freed when they are replaced.
    WriteFile("big.dat", std::string(3 * kMiB, 'x'));
    // 3 MiB is a whole number of blocks at the usual block sizes, so rounding adds nothing to the
    // expected figure.
    auto replacing = repair::MeasureSpace({{"BIG.dat", 3 * kMiB}});
    ASSERT_TRUE(replacing);
    EXPECT_EQ(replacing->needed, 3 * kMiB + kReserve);
}

}  // namespace
}  // namespace repair_test
