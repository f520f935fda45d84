// Config.bin and the lists beside other runs: the installation lock, kills,
// contention, and files under their names that are no regular files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/gameconfig.h"
#include "platform/fs.h"
#include "platform/installlock.h"
#include "platform/testhooks.h"
#include "tests/config/configtest.h"
#include "tests/support/configbin.h"
#include "tests/support/testsupport.h"

using testing_support::MessageBoxRecorder;
using testing_support::ScratchInstallDir;

TEST_F(ConfigTest, KilledSavesNeverTearConfigBin) {
    ASSERT_EQ(LoadGameConfig(), 1);
    const std::string initial = dir_.Read("Config.bin");
    const std::string a = Record({{0, 11111}, {15, 3}});
    const std::string b = Record({{0, 22222}, {15, 3}});
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Alternate between two complete records for as long as we live.
            for (int i = 0;; ++i) {
                GameConfig.nVersion = i % 2 ? 11111 : 22222;
                GameConfig.nServerIndex = 3;
                GameConfig.bResolutionFlag = 0;
                SaveGameConfig();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        const std::string now = dir_.Read("Config.bin");
        ASSERT_TRUE(now == a || now == b || now == initial) << "torn Config.bin in round " << round;
        ASSERT_EQ(now.size(), 32u);
    }
    // The next save clears whatever temporary the last kill left behind, and takes
    // over the lock a killed save may have left.
    ASSERT_EQ(SaveGameConfig(), 1);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"Config.bin", "Music.txt", "sound.txt"}));
}

TEST_F(ConfigTest, ReadConfigRecordReadsWhatLoadReadsOrSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(const ScratchInstallDir&)> make;
        int version;          // field 0 when read
        int language;         // field 15 when read
        const char* message;  // of the failure
    } cases[] = {
        {"whole record",
         [](const ScratchInstallDir& d) {
             d.Write("Config.bin", Record({{0, 12345}}));
         },
         12345, 2, nullptr},
        {"other case, bytes after the record",
         [](const ScratchInstallDir& d) {
             d.Write("config.BIN", Record({{15, 7}}) + "trailing");
         },
         10094, 7, nullptr},
        {"short file", [](const ScratchInstallDir& d) { d.Write("Config.bin", "\x10\x27\x05"); },
         10000, 0, nullptr},
        {"empty file", [](const ScratchInstallDir& d) { d.Write("Config.bin", ""); }, 0, 0,
         nullptr},
        {"missing", [](const ScratchInstallDir&) {}, 0, 0,
         "opening Config.bin: No such file or directory"},
        {"directory", [](const ScratchInstallDir& d) { mkdir(d.File("Config.bin").c_str(), 0755); },
         0, 0, "opening Config.bin: Is a directory"},
        {"FIFO", [](const ScratchInstallDir& d) { mkfifo(d.File("Config.bin").c_str(), 0644); }, 0,
         0, "opening Config.bin: not a regular file"},
    };
    for (const auto& c : cases) {
        ScratchInstallDir dir;
        c.make(dir);
        testing_support::FifoWatchdog watchdog({dir.File("Config.bin")});
        auto rec = ReadConfigRecord();
        EXPECT_FALSE(watchdog.fired()) << c.what;
        if (c.message) {
            ASSERT_FALSE(rec) << c.what;
            EXPECT_EQ(rec.error().Message(), c.message) << c.what;
            continue;
        }
        ASSERT_TRUE(rec) << c.what << ": " << rec.error().Message();
        EXPECT_EQ(rec->field[0], c.version) << c.what;
        EXPECT_EQ(rec->field[15], c.language) << c.what;
        EXPECT_EQ(testing_support::ConfigVersion(dir), c.version) << c.what;
    }
}

// Another run holds the installation: a save fails as a failed write does, with
// its box, naming the other run, and changes no file.
TEST_F(ConfigTest, ASaveWhileAnotherRunHoldsTheInstallationFailsAndChangesNothing) {
    dir_.Write("Config.bin", Record({{0, 10500}}));
    dir_.Write("Music.txt", "keep             /keep.mp3\n");
    ASSERT_EQ(LoadGameConfig(), 1);
    testing_support::ForkedChild other([](testing_support::ForkedChild& self) {
        auto lock = platform::InstallLock::Acquire("orv-patch", std::chrono::milliseconds(0));
        if (!lock)
            return 1;
        self.Tell();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(other.Await());
    struct ShortWait {
        ShortWait() { platform::testhooks::SetInstallLockWait(std::chrono::milliseconds(200)); }
        ~ShortWait() {
            platform::testhooks::SetInstallLockWait(platform::InstallLock::kDefaultWait);
        }
    } shortWait;
    GameConfig.nVersion = 10600;
    GameConfig.nMusicCount = 0;
    platform::Status saved = TrySaveGameConfig();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), platform::Error::Kind::kBusy);
    EXPECT_EQ(saved.error().Message(),
              "writing Config.bin: the installation is in use by orv-patch (process " +
                  std::to_string(other.pid()) + ")");
    {
        MessageBoxRecorder boxes;
        EXPECT_EQ(SaveGameConfig(), 0);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text, "Can't generate Config.bin file");
    }
    EXPECT_EQ(dir_.Read("Config.bin"), Record({{0, 10500}}));
    // A Config.bin made at load time is a save too.
    ResetGameConfig();
    std::filesystem::remove(dir_.File("Config.bin"));
    {
        MessageBoxRecorder boxes;
        EXPECT_EQ(LoadGameConfig(), 0);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text, "Can't read Config.bin");
    }
    other.Tell();
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_FALSE(dir_.Exists("Config.bin"));
    EXPECT_EQ(dir_.Read("Music.txt"), "keep             /keep.mp3\n");
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"Music.txt"});
}

// Every file a save replaces is replaced while the save holds the installation: the
// record and the lists of one save go in together, between other runs' saves.
TEST_F(ConfigTest, EverySaveReplacesItsFilesUnderTheLock) {
    struct Witness : platform::testhooks::FaultyFileOps {
        std::vector<std::string> replaced;  // with " unlocked" when the lock was not held
        int Rename(const char* from, const char* to) override {
            replaced.push_back(std::string(to) +
                               (platform::InstallLock::HeldByThisProcess() ? "" : " unlocked"));
            return FaultyFileOps::Rename(from, to);
        }
    } witness;
    platform::testhooks::ScopedFileOps scoped(witness);
    ASSERT_EQ(LoadGameConfig(), 1);  // makes Config.bin
    GameConfig.nVersion += 1;
    ASSERT_EQ(SaveGameConfig(), 1);
    ConfigBinRecord changed = GameConfig.cfgRecord;
    changed.field[1] += 1;
    ASSERT_EQ(WriteConfigRecord(changed), 1);
    EXPECT_EQ(witness.replaced, (std::vector<std::string>{"Config.bin", "Config.bin", "Music.txt",
                                                          "sound.txt", "Config.bin"}));
    EXPECT_FALSE(platform::InstallLock::HeldByThisProcess());

    // Saved again unchanged, each file already holds its bytes: none is replaced.
    GameConfig.cfgRecord = changed;
    GameConfig.nResolution = changed.field[1];
    witness.replaced.clear();
    ASSERT_EQ(SaveGameConfig(), 1);
    ASSERT_EQ(WriteConfigRecord(changed), 1);
    EXPECT_EQ(witness.replaced, std::vector<std::string>{});
}

// Several runs saving at once, each a whole record and whole lists: whoever reads
// Config.bin at any moment reads one of the records, all 32 bytes of it.
TEST_F(ConfigTest, SavesUnderContentionNeverTearConfigBin) {
    ASSERT_EQ(LoadGameConfig(), 1);
    constexpr int kRuns = 3;
    constexpr int kSaves = 25;
    std::vector<std::unique_ptr<testing_support::ForkedChild>> runs;
    for (int run = 0; run < kRuns; ++run) {
        runs.push_back(std::make_unique<testing_support::ForkedChild>(
            [run](testing_support::ForkedChild& self) {
                self.Await();  // all start together
                for (int i = 0; i < kSaves; ++i) {
                    GameConfig.nVersion = 11000 + 100 * run + i;
                    GameConfig.nLevel = run;  // a second field that must agree with the first
                    GameConfig.nMusicCount = 1;
                    std::snprintf(GameConfig.szMusicName[0], kTextSize, "run%d", run);
                    std::snprintf(GameConfig.szMusicFile[0], kTextSize, "/save/%d", i);
                    if (SaveGameConfig() != 1)
                        return 1;
                }
                return 0;
            }));
    }
    for (auto& run : runs)
        run->Tell();
    int reads = 0;
    bool running = true;
    while (running) {
        running = false;
        for (auto& run : runs)
            running = running || run->Running();
        const std::string bytes = dir_.Read("Config.bin");
        ASSERT_EQ(bytes.size(), 32u) << "after " << reads << " reads";
        auto rec = ReadConfigRecord();
        ASSERT_TRUE(rec) << rec.error().Message();
        const int version = rec->field[0];
        if (version != GameConfig.nVersion) {
            const int run = (version - 11000) / 100;
            ASSERT_TRUE(run >= 0 && run < kRuns && version % 100 < kSaves) << version;
            ASSERT_EQ(rec->field[14], run) << version;
        }
        ++reads;
    }
    for (auto& run : runs)
        EXPECT_EQ(run->Wait(), 0) << "a save failed under contention";
    // The last save's lists went with its record.
    const auto rec = testing_support::ConfigRecord(dir_);
    const int run = (rec.field[0] - 11000) / 100;
    EXPECT_EQ(dir_.Read("Music.txt").substr(0, 4), "run" + std::to_string(run));
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"Config.bin", "Music.txt", "sound.txt"}));
}

// A FIFO (or another file that is no regular file) under a settings file's name
// neither hangs the launcher nor is read as a file: it counts as missing.
TEST_F(ConfigTest, AFifoUnderASettingsFilesNameCountsAsMissing) {
    struct Case {
        const char* fifo;
        std::function<void()> check;  // after LoadGameConfig returned 1
    } cases[] = {
        {"Config.bin",
         [this] {
             // As when it is missing: made anew, replacing what was under its name.
             EXPECT_EQ(GameConfig.nVersion, 10094);
             EXPECT_EQ(dir_.Read("Config.bin").size(), 32u);
         }},
        {"Settings.txt",
         [] {
             EXPECT_STREQ(GameConfig.szBaseUrl, kBuiltInBaseUrl);
             EXPECT_STREQ(GameConfig.szSettingsLines[0], "");
         }},
        {"Music.txt",
         [] {
             EXPECT_EQ(GameConfig.nMusicCount, 0);
             EXPECT_EQ(GameConfig.nSoundCount, 0);  // not read without a music list
         }},
        {"Sound.txt",
         [] {
             EXPECT_EQ(GameConfig.nMusicCount, 1);
             EXPECT_EQ(GameConfig.nSoundCount, 0);
         }},
    };
    for (const auto& c : cases) {
        ResetGameConfig();
        for (const auto& name : dir_.List())
            std::filesystem::remove_all(dir_.File(name));
        dir_.Write("Config.bin", Record({{0, 10500}}));
        dir_.Write("Settings.txt", "http://s/update_regular6/\n");
        dir_.Write("Music.txt", "m                /m.mp3\n");
        dir_.Write("Sound.txt", "s                /s.wav\n");
        std::filesystem::remove(dir_.File(c.fifo));
        ASSERT_EQ(mkfifo(dir_.File(c.fifo).c_str(), 0644), 0);
        testing_support::FifoWatchdog watchdog({dir_.File(c.fifo)});
        MessageBoxRecorder boxes;
        ASSERT_EQ(LoadGameConfig(), 1) << c.fifo;
        c.check();
        // Saving writes regular files, the FIFO's name included.
        ASSERT_EQ(SaveGameConfig(), 1) << c.fifo;
        EXPECT_TRUE(boxes.boxes().empty()) << c.fifo;
        EXPECT_FALSE(watchdog.fired()) << c.fifo << ": an open waited on the FIFO";
        for (const char* name : {"Config.bin", "Music.txt", "sound.txt"}) {
            struct stat st;
            ASSERT_EQ(stat(platform::ResolveName(name).c_str(), &st), 0) << c.fifo;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.fifo << ": " << name;
        }
    }
}
