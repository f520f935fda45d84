// The status line of a download, its speed estimate and the overall bar by bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/update/testservers.h"
#include "transfer/transferstatus.h"
#include "trust/signedlist.h"
#include "update/launcherstate.h"
#include "update/runprogress.h"
#include "update/upgrade.h"

namespace {

using namespace transfer;
using update_test::RecordingWindow;

constexpr uint64_t kMB = 1024 * 1024;

TEST(TransferFormat, SizesRatesAndDurations) {
    struct {
        uint64_t bytes;
        const char* text;
    } const sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {kMB - 1, "1.0 MB"},  // 1023.999 KB: no "1024.0 KB"
        {41 * kMB + kMB / 5, "41.2 MB"},
        {3 * kMB * 1024 / 2, "1.5 GB"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;

    EXPECT_EQ(FormatSizePair(41 * kMB + kMB / 5, 120 * kMB), "41.2 / 120.0 MB");
    EXPECT_EQ(FormatSizePair(512, 120 * kMB), "0.0 / 120.0 MB");
    EXPECT_EQ(FormatSizePair(100, 900), "100 / 900 B");
    // More than announced (a server that sends on): the unit follows the larger.
    EXPECT_EQ(FormatSizePair(2 * kMB, 1024), "2.0 / 0.0 MB");

    EXPECT_EQ(FormatRate(3.1 * kMB), "3.1 MB/s");
    EXPECT_EQ(FormatRate(0), "0 B/s");
    EXPECT_EQ(FormatRate(-5), "0 B/s");

    struct {
        double seconds;
        const char* text;
    } const durations[] = {
        {0, "0:00"},    {-1, "0:00"},      {24.2, "0:25"},    {59.5, "1:00"},
        {725, "12:05"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {1e12, "99:59:59"},
    };
    for (const auto& c : durations)
        EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(TransferFormat, ReportLines) {
    TransferReport r;
    r.path = "data/ui/citadel.zip";
    r.done = 41 * kMB + kMB / 5;
    r.size = 120 * kMB;
    r.rate = 3.1 * kMB;
    // 78.8 MB left at 3.1 MB/s: 25.4 s.
    EXPECT_EQ(FormatReport(r), "data/ui/citadel.zip  41.2 / 120.0 MB  3.1 MB/s  0:26 left");

    TransferReport noRate = r;
    noRate.rate.reset();
    EXPECT_EQ(FormatReport(noRate), "data/ui/citadel.zip  41.2 / 120.0 MB");

    TransferReport noSize = r;
    noSize.size.reset();
    EXPECT_EQ(FormatReport(noSize), "data/ui/citadel.zip  41.2 MB  3.1 MB/s");

    TransferReport stalled = r;
    stalled.rate = 0.0;
    EXPECT_EQ(FormatReport(stalled), "data/ui/citadel.zip  41.2 / 120.0 MB  0 B/s");

    TransferReport done = r;
    done.done = 120 * kMB;
    done.finished = true;
    EXPECT_EQ(FormatReport(done), "data/ui/citadel.zip  120.0 / 120.0 MB  3.1 MB/s  done");

    TransferReport unpack;
    unpack.phase = TransferReport::Phase::kUnpack;
    unpack.path = "data/ui/citadel.zip";
    unpack.entries = 340;
    EXPECT_EQ(FormatReport(unpack), "data/ui/citadel.zip  unpacking 340 entries");
    unpack.entries = 1;
    EXPECT_EQ(FormatReport(unpack), "data/ui/citadel.zip  unpacking 1 entry");
    unpack.unpacked = 120;
    unpack.files = 480;
    EXPECT_EQ(FormatReport(unpack), "data/ui/citadel.zip  unpacking 120 / 480 files");
    unpack.unpacked = unpack.files = 1;
    EXPECT_EQ(FormatReport(unpack), "data/ui/citadel.zip  unpacking 1 / 1 file");
}

TEST(TransferFormat, PathsAreEscapedAndCutAtTheirStart) {
    TransferReport r;
    r.done = 10;
    r.path = "a\x1b[2Jb\nc";
    EXPECT_EQ(FormatReport(r), "a\\x1b[2Jb\\x0ac  10 B");

    r.path = "data/very/long/directory/name/that/goes/on/file.zip";
    const std::string cut = FormatReport(r, 20);
    EXPECT_EQ(cut, ".../goes/on/file.zip  10 B");
    // A UTF-8 name is cut before a character, never inside one.
    r.path = "data/\xea\xb8\xb0\xeb\xa1\x9d.zip";  // "기록" in UTF-8
    EXPECT_EQ(FormatReport(r, 10), "...\xeb\xa1\x9d.zip  10 B");
    EXPECT_EQ(FormatReport(r, 9), "....zip  10 B");
}

TEST(SpeedEstimate, NeedsASpanAndFollowsTheLastSeconds) {
    SpeedEstimate s;
    EXPECT_FALSE(s.Rate());
    s.Add(0, 0);
    s.Add(100, 500000);  // a first burst from the socket's buffers
    EXPECT_FALSE(s.Rate()) << "a rate from 100 ms";
    for (int64_t t = 200; t <= 1000; t += 100)
        s.Add(t, 500000 + static_cast<uint64_t>(t - 100) * 100);
    ASSERT_TRUE(s.Rate());
    // 500000 + 90000 bytes over the first second.
    EXPECT_NEAR(*s.Rate(), 590000.0, 1.0);

    // 20 s at 1000 B/s: the burst has left the window.
    for (int64_t t = 1100; t <= 21000; t += 100)
        s.Add(t, 590000 + static_cast<uint64_t>(t - 1000));
    ASSERT_TRUE(s.Rate());
    EXPECT_NEAR(*s.Rate(), 1000.0, 1.0);

    s.Reset();
    EXPECT_FALSE(s.Rate());
}

// A clock the test moves.
struct FakeClock {
    int64_t now = 0;
    RunProgress::Clock fn() {
        return [this] { return now; };
    }
};

TEST(RunProgress, WindowKeepsTheDesignTextFirstThenShowsNumbersAFewTimesASecond) {
    RecordingWindow window;
    FakeClock clock;
    RunProgress progress(&window, std::nullopt, clock.fn());
    EXPECT_FALSE(progress.DrivesTotalBar());
    SetStatusText("Downloading file (data_ui_citadel.zip)");
    progress.BeginFile("data/ui/citadel.zip", std::nullopt);
    progress.OnDownloadStart(static_cast<int64_t>(120 * kMB), 0);

    int64_t bytes = 0;
    auto advance = [&](int64_t ms, int64_t perMs) {
        for (int64_t i = 0; i < ms; i += 10) {
            clock.now += 10;
            bytes += perMs * 10;
            progress.OnDownloadBytes(bytes);
        }
    };
    advance(RunProgress::kHoldMs - 10, 3000);
    EXPECT_TRUE(window.CallsStartingWith("status").empty());
    char text[kStatusTextSize];
    GetStatusText(text, sizeof text);
    EXPECT_STREQ(text, "Downloading file (data_ui_citadel.zip)");

    advance(10, 3000);
    ASSERT_EQ(window.CallsStartingWith("status").size(), 1u);
    GetStatusText(text, sizeof text);
    // 3,600,000 bytes at 3,000,000 B/s, 122.4 MB left.
    EXPECT_STREQ(text, "data/ui/citadel.zip  3.4 / 120.0 MB  2.9 MB/s  0:41 left");

    // Four lines a second at most.
    advance(1000, 3000);
    EXPECT_EQ(window.CallsStartingWith("status").size(), 5u);
    // No line of its own when the file ends: the next file's text follows.
    progress.EndFile();
    EXPECT_EQ(window.CallsStartingWith("status").size(), 5u);
    // The entry count of an archive that came at once would hide the worker's text.
    progress.BeginFile("ui/b.zip", std::nullopt);
    progress.Unpacking(2);
    EXPECT_EQ(window.CallsStartingWith("status").size(), 5u);
    clock.now += RunProgress::kHoldMs;
    progress.Unpacking(2);
    EXPECT_EQ(window.CallsStartingWith("status").back(), "status ui/b.zip  unpacking 2 entries");
    progress.Unpacked(1, 2);
    EXPECT_EQ(window.CallsStartingWith("status").back(), "status ui/b.zip  unpacking 1 / 2 files");
    EXPECT_TRUE(window.CallsStartingWith("range").empty());
    EXPECT_TRUE(window.CallsStartingWith("pos").empty());
}

// Stuck and slow look different: with no byte for a while the line counts the
// seconds since the last one instead of keeping the last speed; a wait before a
// retry is told as it runs.
TEST(RunProgress, AStallCountsTheSecondsSinceTheLastByteAndARetryWaitIsTold) {
    RecordingWindow window;
    FakeClock clock;
    RunProgress progress(&window, std::nullopt, clock.fn());
    progress.BeginFile("data/a.zip", std::nullopt);
    progress.OnDownloadStart(static_cast<int64_t>(10 * kMB), 0);
    int64_t bytes = 0;
    for (int i = 0; i < 200; ++i) {
        clock.now += 10;
        bytes += 2000;
        progress.OnDownloadBytes(bytes);
    }
    const std::string moving = window.CallsStartingWith("status").back();
    EXPECT_NE(moving.find("KB/s"), std::string::npos) << moving;
    // Ticks while nothing comes, and reports without new bytes (a download on
    // another thread is relayed now and then): no stall until it has lasted.
    clock.now += 500;
    progress.OnDownloadBytes(bytes);
    for (int s = 0; s < 2; ++s) {
        clock.now += 1000;
        progress.OnDownloadTick();
    }
    EXPECT_EQ(window.CallsStartingWith("status").back().find("stalled"), std::string::npos);
    clock.now += 500;
    progress.OnDownloadTick();
    EXPECT_EQ(window.CallsStartingWith("status").back(),
              "status data/a.zip  0.4 / 10.0 MB  stalled: nothing for 3 s");
    clock.now += 14000;
    progress.OnDownloadBytes(bytes);
    EXPECT_EQ(window.CallsStartingWith("status").back(),
              "status data/a.zip  0.4 / 10.0 MB  stalled: nothing for 17 s");

    progress.OnRetryWait({"Connection lost", 4, 2, 3});
    EXPECT_EQ(window.CallsStartingWith("status").back(),
              "status Connection lost; trying again in 4 s (retry 2 of 3)");
    // The next try's first ticks count no stall from before the wait.
    clock.now += 1000;
    progress.OnDownloadTick();
    EXPECT_EQ(window.CallsStartingWith("status").back(),
              "status Connection lost; trying again in 4 s (retry 2 of 3)");
}

// A view that prints: every report, the hold does not apply.
class RecordingView : public RecordingWindow, public ITransferView {
  public:
    void ShowTransfer(const TransferReport& r) override { lines.push_back(FormatReport(r)); }
    std::vector<std::string> lines;
};

TEST(RunProgress, PrintingViewGetsLinesAtOnceAndTheFileSummary) {
    RecordingView view;
    FakeClock clock;
    RunProgress progress(&view, std::nullopt, clock.fn());
    progress.BeginFile("sound/c.wav", std::nullopt);
    progress.OnDownloadStart(-1, 0);
    for (int i = 1; i <= 100; ++i) {
        clock.now += 10;
        progress.OnDownloadBytes(i * 1024);
    }
    // From the first block, then every 250 ms.
    ASSERT_EQ(view.lines.size(), 4u);
    EXPECT_EQ(view.lines[0], "sound/c.wav  1.0 KB");
    EXPECT_EQ(view.lines[3], "sound/c.wav  76.0 KB  100.0 KB/s");
    progress.EndFile();
    ASSERT_EQ(view.lines.size(), 5u);
    EXPECT_EQ(view.lines[4], "sound/c.wav  100.0 KB  100.0 KB/s  done");
    EXPECT_TRUE(view.CallsStartingWith("status").empty());

    progress.BeginFile("ui/b.zip", std::nullopt);
    progress.Unpacking(3);
    EXPECT_EQ(view.lines.back(), "ui/b.zip  unpacking 3 entries");
    progress.Unpacked(3, 3);
    EXPECT_EQ(view.lines.back(), "ui/b.zip  unpacking 3 / 3 files");
    // A file that needed no transfer prints no summary.
    progress.EndFile();
    EXPECT_EQ(view.lines.size(), 7u);
}

TEST(RunProgress, TotalBarFollowsTheRunsBytes) {
    RecordingWindow window;
    FakeClock clock;
    RunProgress progress(&window, uint64_t{400}, clock.fn());
    ASSERT_TRUE(progress.DrivesTotalBar());
    progress.Begin();
    EXPECT_EQ(window.CallsStartingWith("range"), std::vector<std::string>{"range 1001 0 100"});

    progress.BeginFile("a", uint64_t{100});
    progress.OnDownloadStart(100, 0);
    progress.OnDownloadBytes(50);
    progress.OnDownloadBytes(100);
    progress.OnDownloadBytes(180);  // past its listed size: refused later, not counted
    progress.EndFile();
    progress.BeginFile("b", uint64_t{300});
    // Resumed: 150 bytes were kept from an earlier run.
    progress.OnDownloadStart(300, 150);
    progress.OnDownloadBytes(300);
    progress.EndFile();
    EXPECT_EQ(window.Positions(kIdProgTotal), (std::vector<int>{0, 12, 25, 62, 100}));
    EXPECT_EQ(progress.RunDone(), 400u);
}

TEST(RunProgress, RunByteTotalNeedsEveryFileListed) {
    CUpgrade upgrade;
    upgrade.AddFile("data_a.zip", 10095);
    upgrade.AddFile("sound_b.wav", 10096);
    trust::SignedList list;
    trust::ListedFile a;
    a.name = "data_a.zip";
    a.size = 1000;
    list.files.push_back(a);
    EXPECT_FALSE(RunByteTotal(upgrade, nullptr));
    EXPECT_FALSE(RunByteTotal(upgrade, &list)) << "sound_b.wav is not listed";
    trust::ListedFile b;
    b.name = "sound_b.wav";
    b.size = 24;
    list.files.push_back(b);
    ASSERT_TRUE(RunByteTotal(upgrade, &list));
    EXPECT_EQ(*RunByteTotal(upgrade, &list), 1024u);
}

}  // namespace
