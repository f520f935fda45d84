// The runner's workers: whatever a worker thread throws becomes the run's failure,
// with a reason, instead of ending the process; the count of unpacked files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/unzip/zipfixture.h"
#include "unzip/unpack.h"

using namespace zipfixture;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators do not live under an address-space limit
#else
constexpr bool kSanitized = false;
#endif

// The address space this process uses now, in bytes.
rlim_t AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

// Unpacks `path` with each worker asking for a 1 GiB block, under an address-space
// limit that cannot give it; exits 0 when the run failed for lack of memory.
[[noreturn]] void UnpackWithoutMemory(const std::string& path) {
    const rlim_t limit = AddressSpaceInUse() + (rlim_t{256} << 20);
    const struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    unzip::RunOptions run;
    run.workers = 2;
    run.block = 1u << 30;
    auto done = unzip::UnpackArchive(path, {}, run);
    if (done)
        _exit(3);
    std::fprintf(stderr, "%s\n", done.error().Message().c_str());
    _exit(done.error().kind() == platform::Error::Kind::kOutOfMemory ? 0 : 4);
}

// std::bad_alloc on a worker thread: the run fails with kOutOfMemory, and the process
// (the death test's child) lives on to say so.
TEST(RunDeathTest, OutOfMemoryOnAWorkerThreadIsAFailure) {
    if (kSanitized)
        GTEST_SKIP() << "sanitizer allocators need more address space than the limit leaves";
    testing_support::ScratchInstallDir dir;
    Archive a;
    for (int i = 0; i < 8; ++i)
        a.entries.push_back({.name = "f" + std::to_string(i), .data = Pattern(1000, i)});
    dir.Write("a.zip", Build(a));
    EXPECT_EXIT(UnpackWithoutMemory(dir.File("a.zip")), ::testing::ExitedWithCode(0),
                "f[0-9]: out of memory");
}

// The count of unpacked files reaches the caller on its own thread (the workers run
// beside it), a few times a second while the run goes on, and ends at the total.
TEST(RunProgress, ReportsUnpackedFilesOnTheCallersThreadRateLimitedToTheEnd) {
    testing_support::ScratchInstallDir dir;
    Archive a;
    a.entries.push_back({.name = "sub/"});
    for (int i = 0; i < 40; ++i)
        a.entries.push_back({.name = "sub/f" + std::to_string(i), .data = Pattern(3000, i)});
    dir.Write("a.zip", Build(a));

    for (unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        std::vector<std::pair<size_t, size_t>> reports;
        bool elsewhere = false;
        const auto caller = std::this_thread::get_id();
        unzip::RunOptions run;
        run.workers = workers;
        run.block = 1024;
        run.progressMs = 20;
        // Each block takes a millisecond: the run lasts long enough to be reported on.
        run.cancelled = [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        };
        run.progress = [&](size_t done, size_t total) {
            elsewhere |= std::this_thread::get_id() != caller;
            reports.emplace_back(done, total);
        };
        const auto started = std::chrono::steady_clock::now();
        auto done = unzip::UnpackArchive("a.zip", {}, run);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        ASSERT_TRUE(done) << done.error().Message();
        EXPECT_EQ(dir.Read("sub/f39"), Pattern(3000, 39));
        EXPECT_FALSE(elsewhere);
        ASSERT_GE(reports.size(), 2u) << "the count moved only at the end of " << ms << " ms";
        EXPECT_EQ(reports.back(), std::make_pair(size_t{40}, size_t{40}));
        for (size_t i = 1; i < reports.size(); ++i) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
            EXPECT_EQ(reports[i].second, 40u);
        }
        // One report per interval at most, and the last one.
        EXPECT_LE(reports.size(), static_cast<size_t>(ms / run.progressMs) + 2) << ms << " ms";
    }
}

// A failed run reports no count past what was unpacked, and fails as it would
// without a report.
TEST(RunProgress, FailedRunStopsCounting) {
    testing_support::ScratchInstallDir dir;
    Archive a;
    for (int i = 0; i < 6; ++i)
        a.entries.push_back({.name = "f" + std::to_string(i), .data = Pattern(2000, i)});
    a.entries[3].rawData = Pattern(2000, 99);  // fails its CRC-32 check when read
    dir.Write("a.zip", Build(a));
    std::vector<size_t> counts;
    unzip::RunOptions run;
    run.progressMs = 10;
    run.progress = [&](size_t done, size_t total) {
        EXPECT_EQ(total, 6u);
        counts.push_back(done);
    };
    auto done = unzip::UnpackArchive("a.zip", {}, run);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().Message().find("f3"), std::string::npos) << done.error().Message();
    for (size_t n : counts)
        EXPECT_LE(n, 3u);
    EXPECT_FALSE(dir.Exists("f3"));
}

}  // namespace
