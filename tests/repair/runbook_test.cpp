// The worker's book for a set without a signed list: what lands is recorded with
// the SHA-256 of what is on disk (an archive's files as its catalog names them),
// and the space check counts what each file's HEAD announces, while a server that
// announces nothing does not stop the run.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "repair/installrecord.h"
#include "tests/repair/repairfixture.h"
#include "tests/update/testservers.h"
#include "unzip/unpack.h"
#include "update/fileplan.h"
#include "update/launcherstate.h"
#include "update/runbook.h"
#include "update/runstop.h"
#include "update/upgrade.h"

namespace repair_test {
namespace {

using update_test::ServerProcess;

std::unique_ptr<CUpgrade> UpgradeOf(const std::vector<std::string>& names) {
    auto upgrade = std::make_unique<CUpgrade>();
    for (const std::string& name : names) {
        const int i = upgrade->nFileCount++;
        snprintf(upgrade->szFileNames[i], sizeof upgrade->szFileNames[i], "%s", name.c_str());
        upgrade->nFileVersions[i] = 10095;
    }
    upgrade->nTargetVersion = 10095;
    return upgrade;
}

TEST(UnsignedRunBook, RecordsWhatLandedAsFoundOnDisk) {
    testing_support::ScratchInstallDir dir;
    zipfixture::Archive pack;
    pack.entries.push_back({.name = "ui/x.bmp", .data = zipfixture::Pattern(3000, 1), .method = 8});
    pack.entries.push_back({.name = "ui/y.bmp", .data = zipfixture::Noise(500, 2)});
    auto upgrade = UpgradeOf({"data_a.bin", "data_p.zip"});
    {
        const update::RunPlan runPlan(*upgrade, "http://127.0.0.1:1/", nullptr);
        update::RunBook book(runPlan);
        WriteFile("data/a.bin", "plain bytes");
        book.Landed("data/a.bin", nullptr, false);

        // As the worker unpacks an archive: told what it writes as it is planned, then
        // unpacked and deleted.
        WriteFile("data/p.zip", zipfixture::Build(pack));
        unzip::PlanOptions plan;
        plan.archivePath = "data/p.zip";
        auto planned = [&](size_t, const unzip::UnpackPlan& unpack) {
            std::vector<std::string> targets;
            for (const unzip::UnpackJob& job : unpack.jobs)
                if (job.write)
                    targets.push_back(job.target);
            book.Unpacking("data/p.zip", targets);
        };
        ASSERT_TRUE(
            unzip::UnpackArchive("data/p.zip", plan, unzip::RunOptions{}, nullptr, planned));
        ASSERT_EQ(unlink("data/p.zip"), 0);
        book.Landed("data/p.zip", nullptr, true);
        book.Commit();
    }
    repair::InstallRecord record;
    ASSERT_TRUE(record.Open());
    std::vector<std::string> paths;
    for (const repair::RecordedFile& f : record.Files()) {
        paths.push_back(f.path);
        struct stat st;
        ASSERT_EQ(stat(f.path.c_str(), &st), 0) << f.path;
        EXPECT_EQ(f.size, static_cast<uint64_t>(st.st_size)) << f.path;
        EXPECT_EQ(f.mtimeNs, repair::MtimeNs(st)) << f.path;
        EXPECT_EQ(f.sha256, Sha(ReadFile(f.path))) << f.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"data/a.bin", "ui/x.bmp", "ui/y.bmp"}));
}

// Bytes free on the file system of the current directory.
uint64_t FreeHere() {
    struct statvfs fs;
    EXPECT_EQ(statvfs(".", &fs), 0);
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

TEST(UnsignedRunBook, SpaceCheckCountsWhatHeadAnnounces) {
    testing_support::ScratchInstallDir dir;
    g_bPatchActive = 1;
    TempFolder served;
    // A sparse file the size of twice the free space: nothing is read of it.
    const uint64_t huge = FreeHere() * 2 + (uint64_t{1} << 30);
    WriteFile(served.path() + "/data_small.bin", "small");
    WriteFile(served.path() + "/data_huge.bin", "");
    ASSERT_EQ(truncate((served.path() + "/data_huge.bin").c_str(), static_cast<off_t>(huge)), 0);

    ServerProcess nginx("nginx", served.path());
    auto fits = UpgradeOf({"data_small.bin", "data_gone.bin"});
    EXPECT_TRUE(
        update::RunBook(update::RunPlan(*fits, nginx.Url("/"), nullptr)).CheckSpace(RunStop()));

    auto big = UpgradeOf({"data_small.bin", "data_huge.bin"});
    platform::Status room =
        update::RunBook(update::RunPlan(*big, nginx.Url("/"), nullptr)).CheckSpace(RunStop());
    ASSERT_FALSE(room);
    EXPECT_TRUE(room.error().IsNoSpace());
    EXPECT_EQ(room.error().cause().rfind("Not enough disk space.\nNeeded: ", 0), 0u)
        << room.error().cause();
    // Asked with HEAD only: no patch file was requested.
    for (const std::string& r : nginx.Requests())
        EXPECT_EQ(r.rfind("HEAD /data_", 0), 0u) << r;
    EXPECT_EQ(nginx.Requests().size(), 4u);

    // A server that knows no HEAD (and sends no length) does not stop the run.
    ServerProcess old("fault", served.path());
    EXPECT_TRUE(
        update::RunBook(update::RunPlan(*big, old.Url("/"), nullptr)).CheckSpace(RunStop()));
    EXPECT_FALSE(fs::exists(repair::kRecordFileName));
    EXPECT_FALSE(fs::exists(repair::kJournalFileName));
}

}  // namespace
}  // namespace repair_test
