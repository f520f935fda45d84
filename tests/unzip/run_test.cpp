// The runner's workers: whatever a worker thread throws becomes the run's failure,
// with a reason, instead of ending the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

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

}  // namespace
