// Unpacking only chosen entries of an archive, for repair: the planner keeps the
// chosen written targets and the directories above them, still judges the whole
// archive, and the run writes nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/repair/repairfixture.h"
#include "tests/support/testsupport.h"
#include "unzip/localname.h"
#include "unzip/unpack.h"
#include "unzip/unpackplan.h"

namespace repair_test {
namespace {

std::vector<unzip::PlanEntry> Entries(const std::vector<std::string>& names) {
    std::vector<unzip::PlanEntry> out;
    uint64_t at = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const uint64_t end = at + 30 + names[i].size() + 10;
        out.push_back({static_cast<uint32_t>(i), names[i], at, end});
        at = end;
    }
    return out;
}

unzip::PlanOptions Only(std::vector<std::string> targets) {
    unzip::PlanOptions options;
    options.only = [targets](const std::string& target) {
        for (const std::string& t : targets) {
            if (unzip::TargetKey(t) == unzip::TargetKey(target))
                return true;
        }
        return false;
    };
    return options;
}

TEST(UnpackFilter, PlanKeepsChosenTargetsAndTheirDirectories) {
    const auto entries =
        Entries({"a/x.bmp", "a/y.bmp", "b/c/z.bmp", "b/d/", "a_y.bmp", "top.txt", "b/c/w.bmp"});
    auto plan = unzip::PlanUnpack(entries, Only({"A/Y.bmp", "b/c/w.bmp"}));
    ASSERT_TRUE(plan);
    // a/y.bmp is written by its last entry (a_y.bmp, index 4) only.
    ASSERT_EQ(plan->jobs.size(), 2u);
    EXPECT_EQ(plan->jobs[0].index, 4u);
    EXPECT_EQ(plan->jobs[0].target, "a/y.bmp");
    EXPECT_TRUE(plan->jobs[0].write);
    EXPECT_EQ(plan->jobs[1].target, "b/c/w.bmp");
    EXPECT_EQ(plan->dirs, (std::vector<std::string>{"a", "b", "b/c"}));

    auto none = unzip::PlanUnpack(entries, Only({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->jobs.empty());
    EXPECT_TRUE(none->dirs.empty());

    // An archive the launcher refuses is refused whatever is chosen.
    auto refused = unzip::PlanUnpack(Entries({"a/x.bmp", "../evil"}), Only({"a/x.bmp"}));
    ASSERT_FALSE(refused);
}

TEST(UnpackFilter, RunWritesOnlyTheChosenEntries) {
    testing_support::ScratchInstallDir dir;
    zipfixture::Archive a;
    for (const char* name : {"data/one.txt", "data/two.txt", "other/three.txt"})
        a.entries.push_back(zipfixture::Entry{.name = name, .data = name, .method = 8});
    WriteFile("pack.zip", zipfixture::Build(a));
    WriteFile("data/one.txt", "old one");
    WriteFile("data/two.txt", "old two");
    const ino_t one = InodeOf("data/one.txt");

    unzip::PlanOptions plan = Only({"data/two.txt"});
    unzip::RunOptions run;
    run.workers = 2;
    auto done = unzip::UnpackArchive("pack.zip", plan, run);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->written, 1u);
    EXPECT_EQ(ReadFile("data/two.txt"), "data/two.txt");
    EXPECT_EQ(ReadFile("data/one.txt"), "old one");
    EXPECT_EQ(InodeOf("data/one.txt"), one);
    EXPECT_FALSE(fs::exists("other"));
}

}  // namespace
}  // namespace repair_test
