// The record of installed files: notes survive a reopen, a torn or damaged
// journal end is dropped and cut off, a damaged record is rebuilt, and a run
// killed at any moment leaves a record that holds a prefix of what it noted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "repair/installrecord.h"
#include "tests/repair/repairfixture.h"
#include "tests/support/testsupport.h"

namespace repair_test {
namespace {

using repair::InstallRecord;
using repair::kJournalFileName;
using repair::kRecordFileName;
using testing_support::ScratchInstallDir;

std::string PathOf(int i) {
    return "data/f" + std::to_string(i) + ".bin";
}

// What the killed writer notes as file i: its size and time say which i it was.
trust::Digest ShaOf(int i) {
    return Sha("file " + std::to_string(i));
}

TEST(InstallRecord, NotesSurviveReopenAndFoldAnyCase) {
    ScratchInstallDir dir;
    {
        InstallRecord record;
        ASSERT_TRUE(record.Open());
        ASSERT_TRUE(record.Note("Data/UI/x.bmp", 10, 1700000000123456789, Sha("a")));
        ASSERT_TRUE(record.Note("sound/bells.txt", 0, -5, Sha("")));
        // Noted again under another case: one file, the later note wins.
        ASSERT_TRUE(record.Note("data/ui/X.BMP", 11, 42, Sha("b")));
        // A name with a space, a percent sign and a byte of another code page.
        ASSERT_TRUE(record.Note("a b%/\xb0\xa1.txt", 3, 7, Sha("c")));
        ASSERT_TRUE(record.Commit());
        EXPECT_EQ(record.size(), 3u);
    }
    EXPECT_GT(fs::file_size(kJournalFileName), 0u);  // small: not folded yet

    InstallRecord again;
    ASSERT_TRUE(again.Open());  // the start of a run folds it
    EXPECT_EQ(fs::file_size(kJournalFileName), 0u);
    ASSERT_EQ(again.size(), 3u);
    auto x = again.Find("DATA/ui/x.bmp");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->path, "data/ui/X.BMP");
    EXPECT_EQ(x->size, 11u);
    EXPECT_EQ(x->mtimeNs, 42);
    EXPECT_EQ(x->sha256, Sha("b"));
    auto bells = again.Find("sound/bells.txt");
    ASSERT_TRUE(bells);
    EXPECT_EQ(bells->mtimeNs, -5);
    ASSERT_TRUE(again.Find("a b%/\xb0\xa1.txt"));
    EXPECT_FALSE(again.Find("a b%"));
    EXPECT_FALSE(again.damaged());
}

// Whatever a killed run left after its last whole line is dropped, and cut off so
// that the next line appended is read again.
TEST(InstallRecord, TornJournalEndIsDroppedAndCut) {
    struct Case {
        const char* what;
        std::string tail;
    } cases[] = {
        {"a line without its end", "1234abcd f 3 7 "},
        {"a line whose check fails", "00000000 f 3 7 " + trust::ToHex(Sha("x")) + " t.txt\n"},
        {"a line of garbage", "zzzz\n"},
        {"half a valid line", ""},  // filled in below
    };
    {
        // A whole valid line, cut in the middle.
        ScratchInstallDir probe;
        InstallRecord r;
        ASSERT_TRUE(r.Open());
        ASSERT_TRUE(r.Note("half.txt", 1, 1, Sha("h")));
        const std::string line = ReadFile(kJournalFileName);
        cases[3].tail = line.substr(0, line.size() / 2);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchInstallDir dir;
        {
            InstallRecord record;
            ASSERT_TRUE(record.Open());
            ASSERT_TRUE(record.Note("good.txt", 5, 9, Sha("good")));
            ASSERT_TRUE(record.Commit());
        }
        std::ofstream(kJournalFileName, std::ios::binary | std::ios::app) << c.tail;
        {
            InstallRecord record;
            ASSERT_TRUE(record.Open(".", false));
            EXPECT_EQ(record.size(), 1u);
            EXPECT_TRUE(record.Find("good.txt"));
            EXPECT_FALSE(record.Find("half.txt"));
            EXPECT_FALSE(record.Find("t.txt"));
            ASSERT_TRUE(record.Note("after.txt", 6, 10, Sha("after")));
        }
        InstallRecord record;
        ASSERT_TRUE(record.Open());
        EXPECT_EQ(record.size(), 2u);
        EXPECT_TRUE(record.Find("after.txt"));
    }
}

TEST(InstallRecord, DamagedRecordStartsEmptyAndIsRebuilt) {
    ScratchInstallDir dir;
    {
        InstallRecord record;
        ASSERT_TRUE(record.Open());
        ASSERT_TRUE(record.Note("a.txt", 1, 1, Sha("a")));
        ASSERT_TRUE(record.Fold());
        ASSERT_TRUE(record.Note("b.txt", 2, 2, Sha("b")));  // in the journal
    }
    std::string bytes = ReadFile(kRecordFileName);
    bytes[bytes.find("a.txt")] = 'c';  // c.txt: the record's own hash no longer matches
    WriteFile(kRecordFileName, bytes);
    {
        InstallRecord record;
        ASSERT_TRUE(record.Open());
        EXPECT_TRUE(record.damaged());
        EXPECT_FALSE(record.Find("a.txt"));
        EXPECT_FALSE(record.Find("c.txt"));
        EXPECT_TRUE(record.Find("b.txt"));  // the journal still counts
    }
    InstallRecord record;
    ASSERT_TRUE(record.Open());
    EXPECT_FALSE(record.damaged());  // folded afresh when it was opened before
    EXPECT_EQ(record.size(), 1u);
}

TEST(InstallRecord, JournalFoldsOnceItOutgrowsTheRecord) {
    ScratchInstallDir dir;
    InstallRecord record;
    ASSERT_TRUE(record.Open());
    // Opening writes nothing: a run refused before any file lands leaves no trace.
    EXPECT_FALSE(fs::exists(kJournalFileName));
    EXPECT_FALSE(fs::exists(kRecordFileName));
    ASSERT_TRUE(record.Commit());
    EXPECT_FALSE(fs::exists(kJournalFileName));
    // Notes are written in groups: the journal may not be there after the first.
    auto journal = [] {
        return fs::exists(kJournalFileName) ? fs::file_size(kJournalFileName) : uintmax_t{0};
    };
    int i = 0;
    ASSERT_TRUE(record.Note(PathOf(i), i, i, ShaOf(i)));
    ++i;
    ASSERT_TRUE(record.Commit());  // written and synced
    EXPECT_GT(journal(), 0u);
    // Until the journal reaches its floor it is only synced.
    for (; journal() < 200 * 1024; ++i)
        ASSERT_TRUE(record.Note(PathOf(i), i, i, ShaOf(i)));
    ASSERT_TRUE(record.Commit());
    EXPECT_GT(journal(), 0u);
    for (; journal() < 300 * 1024; ++i)
        ASSERT_TRUE(record.Note(PathOf(i), i, i, ShaOf(i)));
    ASSERT_TRUE(record.Commit());
    EXPECT_EQ(fs::file_size(kJournalFileName), 0u);
    InstallRecord again;
    ASSERT_TRUE(again.Open(".", false));
    EXPECT_EQ(again.size(), static_cast<size_t>(i));
}

// A writer killed at random moments, in folds too: what the record holds is
// exactly the first k notes for some k, at least as many as were committed.
TEST(InstallRecord, KilledWriterLeavesAWholePrefix) {
    std::mt19937 rng(12);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchInstallDir dir;
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            InstallRecord record;
            if (!record.Open())
                _exit(2);
            for (int i = 0; i < 200000; ++i) {
                if (!record.Note(PathOf(i), static_cast<uint64_t>(i), i, ShaOf(i)))
                    _exit(3);
                if (i % 100 == 99) {
                    // Folds as often as commits, so that kills land in them too.
                    if (!(i % 200 == 199 ? record.Fold() : record.Commit()))
                        _exit(4);
                    const int committed = i + 1;
                    if (write(pipeFds[1], &committed, sizeof committed) != sizeof committed)
                        _exit(5);
                }
            }
            _exit(0);
        }
        close(pipeFds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended first: " << status;
        int committed = 0, n;
        while (read(pipeFds[0], &n, sizeof n) == sizeof n)
            committed = n;
        close(pipeFds[0]);

        InstallRecord record;
        ASSERT_TRUE(record.Open());
        EXPECT_FALSE(record.damaged());
        const size_t held = record.size();
        EXPECT_GE(held, static_cast<size_t>(committed));
        for (int i = 0; i < static_cast<int>(held); ++i) {
            auto f = record.Find(PathOf(i));
            ASSERT_TRUE(f) << "a gap at " << i << " of " << held;
            ASSERT_EQ(f->size, static_cast<uint64_t>(i));
            ASSERT_EQ(f->sha256, ShaOf(i));
        }
        EXPECT_FALSE(record.Find(PathOf(static_cast<int>(held))));
    }
}

}  // namespace
}  // namespace repair_test
