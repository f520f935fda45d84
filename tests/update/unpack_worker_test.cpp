// The patch worker's unpacking: entries in parallel, refusals, damaged entries,
// failed writes, closing the window, and what an archive leaves behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/update/workerfixture.h"
#include "transfer/gethttp.h"

namespace {

using namespace worker_test;

TEST_F(WorkerTest, ArchiveEntries) {
    root->Zip("data_x.zip", {
                                {"dir/", ""},
                                {"dir_sub_f.txt", "nested"},
                                {"", "nameless"},
                                {"exact.bin", Pattern(8192)},
                                {"empty.bin", ""},
                                {"big.bin", Pattern(100000), true},
                            });
    root->Zip("dataxzip", {{"nodot.txt", "unpacked"}});
    root->Write("zip", "not an archive");
    std::filesystem::create_directories(dir.File("DIR/Sub"));
    Run({{10095, "data_x.zip"}, {10096, "dataxzip"}, {10097, "zip"}}, 10097);

    EXPECT_EQ(dir.Read("DIR/Sub/f.txt"), "nested");  // an existing directory in another case
    EXPECT_EQ(dir.Read("exact.bin"), Pattern(8192));
    EXPECT_TRUE(dir.Exists("empty.bin"));
    EXPECT_EQ(dir.Read("empty.bin"), "");
    EXPECT_EQ(dir.Read("big.bin"), Pattern(100000));
    EXPECT_EQ(dir.Read("nodot.txt"), "unpacked");
    EXPECT_FALSE(dir.Exists("dataxzip"));
    EXPECT_EQ(dir.Read("zip"), "not an archive");
    EXPECT_FALSE(dir.Exists("data/x.zip"));
    EXPECT_TRUE(Finished());
    EXPECT_EQ(ConfigVersion(dir), 10097);
}

TEST_F(WorkerTest, BackslashesInEntryNamesSeparateDirectories) {
    root->Zip("win.zip", {
                             {"Data\\UI\\w.bmp", "into an existing directory"},
                             {"fresh\\deep\\f.txt", "into new ones"},
                             {"empty\\", ""},
                         });
    std::filesystem::create_directories(dir.File("data/ui"));
    Run({{10095, "win.zip"}}, 10095);
    EXPECT_EQ(dir.Read("data/ui/w.bmp"), "into an existing directory");
    EXPECT_EQ(dir.Read("fresh/deep/f.txt"), "into new ones");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("empty")));
    const std::vector<std::string> listed = dir.List();
    EXPECT_EQ(
        WithoutRecord({listed.begin(), listed.end()}),
        (std::set<std::string>{"Config.bin", "Music.txt", "data", "empty", "fresh", "sound.txt"}));
    EXPECT_TRUE(Finished());
}

// Each broken archive with the box it brings: the design's text, and under it the
// reason. The launcher ends; no version is recorded; nothing of the archive stays: not
// the archive itself, not the directory only its download made, no entry.
TEST_F(WorkerTest, ExtractionFailuresEndTheLauncherWithoutAVersion) {
    using zipfixture::Archive;
    using zipfixture::Build;
    Archive header;
    header.entries = {{.name = "ok.txt", .data = "ok"},
                      {.name = "x.bin", .data = Pattern(3000), .method = 8, .lhCompressed = 120}};
    Archive overlap;
    overlap.entries = {{.name = "aa", .data = Pattern(100000), .method = 8},
                       {.name = "bb", .data = Pattern(100000), .method = 8, .cdLocalOffset = 0}};
    // The example: 70,000 entries, whose 16-bit count reads 4,464.
    Archive wrapped;
    for (int i = 0; i < 70000; ++i)
        wrapped.entries.push_back({.name = "many_" + std::to_string(i), .data = "x"});
    struct Case {
        const char* server;
        std::string bytes;
        std::string box;     // the first line
        std::string reason;  // the start of the second
    } cases[] = {
        {"bad_crc.zip", ZipOf({{"victim.bin", Pattern(5000), true, true}}),
         "Can't extract file: bad/crc.zip", "victim.bin: the data's CRC-32 is 0x"},
        {"bad_notzip.zip", "this is no archive", "Can't extract file: bad/notzip.zip",
         "a file of 18 bytes is too short to be a ZIP archive"},
        {"bad_escape.zip", ZipOf({{"ok.txt", "ok"}, {".._escape.txt", "evil"}}),
         "Can't extract file: bad/escape.zip(../escape.txt)",
         "../escape.txt: the name has a \"..\" component"},
        {"bad_absolute.zip", ZipOf({{"_abs.txt", "evil"}}),
         "Can't extract file: bad/absolute.zip(/abs.txt)", "/abs.txt: the name is absolute"},
        {"bad_header.zip", Build(header), "Can't extract file: bad/header.zip",
         "x.bin: local header's compressed size 120 differs from the central directory's "},
        {"bad_overlap.zip", Build(overlap), "Can't extract file: bad/overlap.zip",
         "bb: its data overlaps that of entry 1 (aa)"},
        {"bad_count.zip", Build(wrapped), "Can't extract file: bad/count.zip",
         "central directory header 4465: the central directory holds more than the 4464 "
         "entries its end record counts"},
    };
    root->Write("before", "before");
    root->Write("after", "after");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        root->Write(c.server, c.bytes);
        dir.Write("victim.bin", "old");
        GameConfig.nVersion = 10094;
        SaveGameConfig();
        fs::remove(dir.File("before"));
        std::set<std::string> expected = Tree(dir.path());
        expected.insert("before");
        window.Clear();
        Run({{10095, "before"}, {10096, c.server}, {10097, "after"}}, 10097);
        std::vector<std::string> boxes = window.CallsStartingWith("box");
        ASSERT_EQ(boxes.size(), 1u);
        const std::string prefix = "box ORV Launcher | " + c.box + "\n" + c.reason;
        EXPECT_EQ(boxes[0].substr(0, prefix.size()), prefix) << boxes[0];
        EXPECT_EQ(boxes[0].find('\n'), boxes[0].rfind('\n')) << "one line of reason";
        EXPECT_EQ(boxes[0].substr(boxes[0].size() - 9), " | 0x1000");
        EXPECT_EQ(window.endResult, 0);
        EXPECT_EQ(dir.Read("victim.bin"), "old");
        EXPECT_EQ(ConfigVersion(dir), 10094);
        EXPECT_FALSE(Finished());
        EXPECT_EQ(WithoutRecord(Tree(dir.path())), WithoutRecord(expected));
    }
    EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

// Enough entries, some large, that both workers are busy at once.
TEST_F(WorkerTest, ManyEntriesUnpackedInParallel) {
    std::vector<Entry> entries;
    for (int i = 0; i < 40; ++i) {
        std::string name = "p_d" + std::to_string(i % 4) + "_s" + std::to_string(i % 3) + "_f" +
                           std::to_string(i) + ".bin";
        entries.push_back({name, Content(i, i % 5 == 0 ? 300000 : 5000), i % 2 == 0});
    }
    // One target named in several ways: the last entry is the one written, also
    // when the one before it is large and the other worker would finish first.
    entries.insert(entries.begin() + 3, {"dup.TXT", "first"});
    entries.push_back({"Dup.txt", Content(-1, 4 << 20), true});
    entries.push_back({"DUP.txt", "last"});
    entries.insert(entries.begin() + 10, {"p_D1_x.bin", "first x", true});
    entries.push_back({"p_d1__.__X.BIN", "last x", true});
    entries.push_back({"emptydir_", ""});
    root->Zip("par.zip", entries);
    dir.Write("p/d2/s2/f2.bin", "old");

    Run({{10095, "par.zip"}}, 10095);
    EXPECT_TRUE(window.CallsStartingWith("box").empty());
    EXPECT_TRUE(Finished());
    EXPECT_EQ(ConfigVersion(dir), 10095);
    EXPECT_FALSE(dir.Exists("par.zip"));
    for (int i = 0; i < 40; ++i) {
        std::string path = "p/d" + std::to_string(i % 4) + "/s" + std::to_string(i % 3) + "/f" +
                           std::to_string(i) + ".bin";
        EXPECT_EQ(dir.Read(path), Content(i, i % 5 == 0 ? 300000 : 5000)) << path;
    }
    EXPECT_TRUE(fs::is_directory(dir.File("emptydir")));
    std::set<std::string> tree = Tree(dir.path());
    EXPECT_FALSE(HasTemporary(tree));
    std::vector<std::string> dups, xs;
    for (const std::string& name : tree) {
        const std::string lower = platform::LowerAscii(name);
        if (lower == "dup.txt")
            dups.push_back(name);
        if (lower == "p/d1/x.bin")
            xs.push_back(name);
    }
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dir.Read(dups[0]), "last");
    ASSERT_EQ(xs.size(), 1u);
    EXPECT_EQ(dir.Read(xs[0]), "last x");
}

// An entry may bear the archive's own name: every reader holds the archive open
// before that entry replaces it.
// An entry may bear the archive's own installed path, in any case and wherever it lies
// in the archive: every reader holds the archive open before that entry replaces it,
// and the entry stays once the archive is done with.
TEST_F(WorkerTest, AnEntryNamedLikeItsArchive) {
    for (const char* self : {"self.zip", "data_Self.ZIP"}) {
        SCOPED_TRACE(self);
        for (int where : {0, 20}) {
            std::vector<Entry> entries;
            for (int i = 0; i < 20; ++i)
                entries.push_back({"self_f" + std::to_string(i), Content(i, 50000)});
            entries.insert(entries.begin() + where, {self, "not the archive", true});
            root->Zip("data_self.zip", entries);
            GameConfig.nVersion = 10094;
            SaveGameConfig();
            window.Clear();
            Run({{10095, "data_self.zip"}}, 10095);
            EXPECT_TRUE(window.CallsStartingWith("box").empty());
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(dir.Read("self/f" + std::to_string(i)), Content(i, 50000)) << i;
            // "data/Self.ZIP" is the archive's own path, in another case.
            const bool own = std::string(self) != "self.zip";
            EXPECT_EQ(dir.Exists("data/self.zip"), own);
            EXPECT_EQ(dir.Read(own ? "data/self.zip" : "self.zip"), "not the archive");
            EXPECT_EQ(ConfigVersion(dir), 10095);
            EXPECT_TRUE(Finished());
            fs::remove_all(dir.File("data"));
            fs::remove_all(dir.File("self.zip"));
        }
    }
}

// What an archive's download leaves behind goes with the archive: the archive itself,
// and the directories that only its download made once they are empty. A directory
// that holds anything, or that the archive asks for, stays.
TEST_F(WorkerTest, AnArchiveLeavesNoEmptyDirectoryBehind) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> existing;  // files in the installation beforehand
        std::set<std::string> left;         // below "pack/" afterwards
    } cases[] = {
        {"entries elsewhere", {{"top.txt", "t"}}, {}, {}},
        {"a directory that held something before",
         {{"top.txt", "t"}},
         {"pack/old.txt"},
         {"pack/", "pack/old.txt"}},
        {"entries into the directories",
         {{"pack_sub_in.txt", "i"}},
         {},
         {"pack/", "pack/sub/", "pack/sub/in.txt"}},
        {"a directory entry for them", {{"pack_sub_", ""}}, {}, {"pack/", "pack/sub/"}},
        {"a failed archive", {{"top.txt", "t"}, {"bad", Pattern(5000), true, true}}, {}, {}},
    };
    root->Write("later", "later");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.File("pack"));
        for (const std::string& f : c.existing)
            dir.Write(f, "old");
        root->Zip("pack_sub_a.zip", c.entries);
        window.Clear();
        Run({{10095, "pack_sub_a.zip"}, {10096, "later"}}, 10096);
        std::set<std::string> left;
        for (const std::string& name : Tree(dir.path())) {
            if (name.rfind("pack/", 0) == 0)
                left.insert(name);
        }
        EXPECT_EQ(left, c.left);
    }
}

// Every name is checked before anything is written: an unsafe one at the end of
// the archive leaves neither files nor directories behind.
TEST_F(WorkerTest, AnUnsafeNameLateInTheArchiveLeavesNothingWritten) {
    std::vector<Entry> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back({"late_n" + std::to_string(i % 3) + "_f" + std::to_string(i), "new"});
    entries.push_back({"late_dir_", ""});
    entries.push_back({"keep.txt", "new"});
    entries.push_back({"late_.._.._escape.txt", "evil"});
    root->Zip("late.zip", entries);
    dir.Write("keep.txt", "old");
    const std::set<std::string> before = Tree(dir.path());

    Run({{10095, "late.zip"}}, 10095);
    EXPECT_EQ(window.CallsStartingWith("box"),
              std::vector<std::string>{
                  "box ORV Launcher | Can't extract file: late.zip(late/../../escape.txt)\n"
                  "late/../../escape.txt: the name has a \"..\" component | 0x1000"});
    EXPECT_EQ(window.endResult, 0);
    EXPECT_EQ(Tree(dir.path()), before) << "nothing written, the archive gone";
    EXPECT_EQ(dir.Read("keep.txt"), "old");
    EXPECT_EQ(ConfigVersion(dir), 10094);
    EXPECT_FALSE(Finished());
}

// A damaged entry fails the archive wherever it is, also when a later entry of the
// same target is the one written. Every other target is old or complete, and no
// version is recorded.
TEST_F(WorkerTest, ADamagedEntryAmongGoodOnesFailsTheArchive) {
    auto target = [](const std::string& name) {
        return platform::LowerAscii("crc/" + name.substr(4));
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::string damaged;                  // stored, so that its data can be damaged
        std::set<std::string> damagedTarget;  // what its target may hold afterwards
    };
    std::vector<Entry> middle, duplicated;
    for (int i = 0; i < 24; ++i) {
        Entry e{"crc_f" + std::to_string(i), Content(i, i % 4 == 0 ? 200000 : 3000), i == 12};
        middle.push_back(e);
        duplicated.push_back(e);
    }
    middle[12] = {"crc_victim", Content(12, 3000), true, true};
    duplicated[5] = {"crc_Twice", Content(5, 4000), true, true};
    duplicated.push_back({"CRC_twice", Content(99, 4000)});
    const Case cases[] = {
        {"in the middle", middle, "crc_victim", {"old"}},
        // The later entry may be in place before the damaged one has been read.
        {"an earlier entry of a target written later",
         duplicated,
         "crc_Twice",
         {"old", Content(99, 4000)}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.File("crc"));
        for (const Entry& e : c.entries)
            dir.Write(target(e.name), "old");
        GameConfig.nVersion = 10094;
        SaveGameConfig();
        window.Clear();
        root->Zip("damaged.zip", c.entries);

        Run({{10095, "damaged.zip"}}, 10095);
        std::vector<std::string> boxes = window.CallsStartingWith("box");
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        std::string entry = c.damaged;
        UnderscoreToSlash(entry.data());
        const std::string box = "box ORV Launcher | Can't extract file: damaged.zip\n" + entry +
                                ": the data's CRC-32 is 0x";
        EXPECT_EQ(boxes[0].substr(0, box.size()), box);
        EXPECT_EQ(window.endResult, 0) << c.what;
        EXPECT_EQ(c.damagedTarget.count(dir.Read(target(c.damaged))), 1u) << c.what;
        for (const Entry& e : c.entries) {
            if (target(e.name) == target(c.damaged))
                continue;
            std::string got = dir.Read(target(e.name));
            EXPECT_TRUE(got == "old" || got == e.data) << c.what << ": " << e.name;
        }
        EXPECT_FALSE(HasTemporary(Tree(dir.path()))) << c.what;
        EXPECT_FALSE(dir.Exists("damaged.zip")) << c.what;
        EXPECT_EQ(ConfigVersion(dir), 10094) << c.what;
        EXPECT_EQ(GameConfig.nVersion, 10094) << c.what;
        EXPECT_FALSE(Finished()) << c.what;
    }
}

// A write that fails in either worker ends the launcher with that entry's name,
// said once, from the thread that runs the update.
TEST_F(WorkerTest, AFailedWriteNamesItsEntry) {
    std::vector<Entry> entries;
    for (int i = 0; i < 20; ++i)
        entries.push_back({"w_f" + std::to_string(i), "0123456789"});
    entries.insert(entries.begin() + 7, {"w_big.bin", Pattern(100000)});
    root->Zip("w.zip", entries);
    dir.Write("w/big.bin", "old");
    // The download takes the archive's bytes from the budget; the large entry cannot
    // fit in what is left. The two workers write at once, so the large entry may take
    // the last bytes and leave a small one to meet the full disk first: either way
    // one entry is named, in both places, and it is one the disk refused.
    platform::SetAtomicWriteFailureAfter(
        static_cast<long long>(fs::file_size(root->path() + "/w.zip")) + 1000);
    Run({{10095, "w.zip"}}, 10095);
    platform::SetAtomicWriteFailureAfter(-1);
    const std::vector<std::string> boxes = window.CallsStartingWith("box");
    ASSERT_EQ(boxes.size(), 1u);
    const std::string head = "box ORV Launcher | Can't extract file: w.zip(";
    ASSERT_EQ(boxes[0].substr(0, head.size()), head) << boxes[0];
    const std::string named = boxes[0].substr(head.size(), boxes[0].find(')') - head.size());
    EXPECT_EQ(boxes[0],
              head + named + ")\nwriting " + named + ": No space left on device | 0x1000");
    if (named != "w/big.bin") {
        // A small entry can only be refused once the large one has used up the disk.
        EXPECT_EQ(named.substr(0, 3), "w/f") << named;
        EXPECT_FALSE(dir.Exists(named)) << named;
    }
    EXPECT_EQ(window.CallsStartingWith("end"), std::vector<std::string>{"end 0"});
    EXPECT_EQ(dir.Read("w/big.bin"), "old");
    EXPECT_FALSE(HasTemporary(Tree(dir.path())));
    EXPECT_FALSE(dir.Exists("w.zip"));
    EXPECT_EQ(ConfigVersion(dir), 10094);
}

// Closing the window while an archive unpacks: both workers stop, without a box,
// leaving every target absent or complete and no version. The archive goes (the next
// run fetches it again); the directory its download made stays, since it holds the
// entries written before.
TEST_F(WorkerTest, ClosingTheWindowWhileUnpackingStopsBothWorkers) {
    std::vector<Entry> entries;
    const int count = 200;
    for (int i = 0; i < count; ++i)
        entries.push_back({"cw_f" + std::to_string(i), Content(i, 60000)});
    root->Zip("cw_pack.zip", entries);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        // Closed once the first entry is in place.
        while (!done.load() && !fs::exists(dir.File("cw/f0")) && !fs::exists(dir.File("cw/f1")))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        g_bPatchActive = 0;
    });
    Run({{10095, "cw_pack.zip"}}, 10095);
    done = true;
    closer.join();

    EXPECT_TRUE(window.CallsStartingWith("box").empty());
    EXPECT_TRUE(window.CallsStartingWith("end").empty());
    int written = 0;
    for (int i = 0; i < count; ++i) {
        std::string path = "cw/f" + std::to_string(i);
        if (dir.Exists(path)) {
            ++written;
            EXPECT_EQ(dir.Read(path), Content(i, 60000)) << path;
        }
    }
    EXPECT_GT(written, 0);
    EXPECT_LT(written, count) << "unpacking went on after the window closed";
    EXPECT_FALSE(HasTemporary(Tree(dir.path())));
    EXPECT_FALSE(dir.Exists("cw/pack.zip"));
    EXPECT_EQ(ConfigVersion(dir), 10094);
    EXPECT_FALSE(Finished());
}

}  // namespace
