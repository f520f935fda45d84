// One run at a time on an installation, and the temporary files of runs that ended.
#include "platform/installlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomicfile.h"
#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/support/testsupport.h"

using platform::InstallLock;
using testing_support::ForkedChild;
using testing_support::ScratchInstallDir;
using namespace std::chrono_literals;

namespace {

// A second process that takes the lock as `program`, says so, and holds it until
// told to let go (or is killed).
int HoldLock(ForkedChild& self, const char* program) {
    auto lock = InstallLock::Acquire(program, 0ms);
    if (!lock)
        return 1;
    self.Tell();
    self.Await();
    return 0;
}

// From another process: whether it can take the lock at once.
bool FreeForAnotherProcess() {
    ForkedChild other([](ForkedChild&) { return InstallLock::Acquire("probe", 0ms) ? 0 : 1; });
    return other.Wait() == 0;
}

}  // namespace

TEST(InstallLock, ASecondRunWaitsThenFailsNamingTheFirst) {
    ScratchInstallDir dir;
    ForkedChild first([](ForkedChild& self) { return HoldLock(self, "orv-patch"); });
    ASSERT_TRUE(first.Await());

    const auto start = std::chrono::steady_clock::now();
    auto second = InstallLock::Acquire("orv-launcher", 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), platform::Error::Kind::kBusy);
    EXPECT_EQ(second.error().Message(), "the installation is in use by orv-patch (process " +
                                            std::to_string(first.pid()) + ")");
    EXPECT_GE(waited, 300ms);

    // Once the first lets go, the lock is free, and its file is gone with it.
    first.Tell();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_TRUE(InstallLock::Acquire("orv-launcher", 0ms));
    EXPECT_FALSE(dir.Exists(InstallLock::kFileName));
}

// A second run that comes while the first still works gets the lock as soon as
// the first lets go, within its wait.
TEST(InstallLock, AWaitingRunGetsTheLockWhenTheFirstLetsGo) {
    ScratchInstallDir dir;
    ForkedChild first([](ForkedChild& self) { return HoldLock(self, "orv-patch"); });
    ASSERT_TRUE(first.Await());
    std::thread release([&first] {
        std::this_thread::sleep_for(200ms);
        first.Tell();
    });
    // Two threads of this process ask at once: one waits on the file, the other on it.
    std::vector<std::thread> askers;
    std::atomic<int> got{0};
    for (int i = 0; i < 2; ++i) {
        askers.emplace_back([&got] {
            auto lock = InstallLock::Acquire("orv-launcher", 10s);
            if (lock)
                ++got;
            std::this_thread::sleep_for(50ms);  // both hold it for a moment at once
        });
    }
    for (auto& t : askers)
        t.join();
    release.join();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(got, 2);
    EXPECT_FALSE(InstallLock::HeldByThisProcess());
    EXPECT_TRUE(FreeForAnotherProcess());
}

// The launcher holds the lock for its update; the update's saves, on another
// thread, take it again and must not wait for themselves.
TEST(InstallLock, IsReEntrantWithinAProcessUntilTheLastHoldGoes) {
    ScratchInstallDir dir;
    auto outer = InstallLock::Acquire("orv-launcher", 0ms);
    ASSERT_TRUE(outer) << outer.error().Message();
    EXPECT_TRUE(InstallLock::HeldByThisProcess());
    EXPECT_TRUE(dir.Exists(InstallLock::kFileName));
    std::thread worker([] {
        auto inner = InstallLock::Acquire("orv-launcher", 0ms);
        EXPECT_TRUE(inner);
        auto again = InstallLock::Acquire("orv-launcher", 0ms);
        EXPECT_TRUE(again);
    });
    worker.join();
    EXPECT_TRUE(InstallLock::HeldByThisProcess());
    EXPECT_FALSE(FreeForAnotherProcess()) << "the outer hold still counts";

    // Moving a hold hands it over; the moved-from object releases nothing.
    InstallLock moved = std::move(*outer);
    outer->Release();
    EXPECT_FALSE(outer->held());
    EXPECT_FALSE(FreeForAnotherProcess());
    moved.Release();
    EXPECT_FALSE(InstallLock::HeldByThisProcess());
    EXPECT_TRUE(FreeForAnotherProcess());
    EXPECT_FALSE(dir.Exists(InstallLock::kFileName));
}

TEST(InstallLock, ALockHeldByAKilledRunIsFreeAgain) {
    ScratchInstallDir dir;
    ForkedChild first([](ForkedChild& self) { return HoldLock(self, "orv-patch"); });
    ASSERT_TRUE(first.Await());
    first.Kill(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(dir.Exists(InstallLock::kFileName)) << "a killed run leaves its file";
    {
        auto lock = InstallLock::Acquire("orv-launcher", 0ms);
        ASSERT_TRUE(lock) << lock.error().Message();
    }
    EXPECT_FALSE(dir.Exists(InstallLock::kFileName));
}

// A child made by fork() while the parent holds the lock holds nothing itself.
TEST(InstallLock, AForkedChildDoesNotShareItsParentsHold) {
    ScratchInstallDir dir;
    auto held = InstallLock::Acquire("orv-launcher", 0ms);
    ASSERT_TRUE(held);
    ForkedChild child([](ForkedChild&) {
        if (InstallLock::HeldByThisProcess())
            return 2;
        auto lock = InstallLock::Acquire("child", 100ms);
        return !lock && lock.error().kind() == platform::Error::Kind::kBusy ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(InstallLock::HeldByThisProcess());
}

// Whatever sits under the lock file's name, the lock neither hangs nor follows it.
TEST(InstallLock, ASpecialFileUnderTheLocksNameIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* cause;
    } cases[] = {
        {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); },
         ".orv-launcher.lock is a FIFO, not the launcher's lock file"},
        {"directory", [](const std::string& p) { mkdir(p.c_str(), 0755); },
         ".orv-launcher.lock is a directory, not the launcher's lock file"},
        {"link", [](const std::string& p) { symlink("/dev/null", p.c_str()); },
         ".orv-launcher.lock is a symbolic link, not the launcher's lock file"},
        {"link to nothing", [](const std::string& p) { symlink("gone", p.c_str()); },
         ".orv-launcher.lock is a symbolic link, not the launcher's lock file"},
    };
    for (const auto& c : cases) {
        ScratchInstallDir dir;
        c.make(dir.File(InstallLock::kFileName));
        testing_support::FifoWatchdog watchdog({dir.File(InstallLock::kFileName)});
        auto lock = InstallLock::Acquire("orv-launcher", 0ms);
        ASSERT_FALSE(lock) << c.what;
        EXPECT_EQ(lock.error().cause(), c.cause) << c.what;
        EXPECT_NE(lock.error().Message().find(InstallLock::kFileName), std::string::npos);
        EXPECT_FALSE(watchdog.fired()) << c.what;
    }
}

// A temporary of another live process is never taken for a killed run's, even by
// a run that holds the lock (the other may be a run started by hand without it).
TEST(Temporaries, AnotherLiveWritersTemporaryIsLeftAlone) {
    ScratchInstallDir dir;
    dir.Write("Config.bin", "old");
    const std::string theirs(32, 'c');
    ForkedChild other([&theirs](ForkedChild& self) {
        platform::AtomicFile f;
        if (!f.Open("Config.bin") || !f.Write(theirs.substr(0, 16)))
            return 1;
        self.Tell();
        self.Await();
        f.Write(theirs.substr(16));
        return f.Commit() ? 0 : 2;
    });
    ASSERT_TRUE(other.Await());
    {
        auto lock = InstallLock::Acquire("orv-launcher", 0ms);
        ASSERT_TRUE(lock);
        platform::AtomicFile f;
        ASSERT_TRUE(f.Open("Config.bin"));
        f.Write(std::string(32, 'p'));
        ASSERT_TRUE(f.Commit()) << f.error().Message();
    }
    other.Tell();
    EXPECT_EQ(other.Wait(), 0) << "the other writer's commit failed";
    EXPECT_EQ(dir.Read("Config.bin"), theirs);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Config.bin"});
}

// Temporaries of runs that have ended go, but only when a run that holds the lock
// first writes into their directory.
TEST(Temporaries, OnlyALockHolderClearsThoseOfEndedRuns) {
    ScratchInstallDir dir;
    ForkedChild ended([](ForkedChild&) { return 0; });
    ASSERT_EQ(ended.Wait(), 0);
    ForkedChild live([](ForkedChild& self) { return self.Await() ? 0 : 1; });
    const std::string dead = std::to_string(ended.pid());
    const std::string alive = std::to_string(live.pid());
    const std::vector<std::string> stale = {
        ".Config.bin.orv-part",  // an older launcher's fixed name
        ".Music.txt." + dead + "-3.orv-part",
        ".x." + dead + "-12.orv-part",
    };
    const std::vector<std::string> kept = {
        ".sound.txt." + alive + "-1.orv-part",  // a live process's
        "Config.bin",
        "readme.orv-part.txt",
    };
    for (const auto& name : stale) {
        dir.Write(name, "left");
        dir.Write("sub/" + name, "left");
    }
    for (const auto& name : kept)
        dir.Write(name, "keep");
    auto names = [&dir](const std::string& sub) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.File(sub)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = names(".");

    platform::AtomicFile f;
    ASSERT_TRUE(f.Open("Config.bin"));
    ASSERT_TRUE(f.Commit());
    EXPECT_EQ(names("."), before) << "cleared without the lock";

    {
        auto lock = InstallLock::Acquire("orv-launcher", 0ms);
        ASSERT_TRUE(lock);
        ASSERT_TRUE(f.Open("Config.bin"));
        ASSERT_TRUE(f.Commit());
        std::vector<std::string> expected = kept;
        expected.push_back(InstallLock::kFileName);
        expected.push_back("sub");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names("."), expected);
        EXPECT_EQ(names("sub").size(), stale.size()) << "a directory not written into";
        ASSERT_TRUE(f.Open("SUB/new"));
        ASSERT_TRUE(f.Commit());
        EXPECT_EQ(names("sub"), std::vector<std::string>{"new"});
    }
    live.Tell();
    EXPECT_EQ(live.Wait(), 0);
}
