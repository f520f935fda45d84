/*
 * Turns the reports of downloads and unpacking into two bars and a status line. FileBar moves the
 * per-file bar and passes the reports on to the next sink, which can be RunProgress. RunProgress
 * keeps the bytes of ended files apart from the current file's, and the overall bar follows their
 * sum. BeginFile must precede a file's reports, because it resets the sizes and times they are
 * measured against; EndFile then moves the file's bytes into the run's sum.
 */
#include "update/runprogress.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "trust/signedlist.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/upgrade.h"

namespace {

// The per-file bar's range: its position counts thirty-seconds of the file.
constexpr int64_t kFileBarSteps = 32;
// The size the bar assumes for a file whose size was not announced.
constexpr int64_t kAssumedFileSize = 1048576;

// A steady clock, so that a change of the system time cannot upset the holds, intervals and stall
// times.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FileBar::FileBar(IPatchWindow* window, transfer::StopToken stop, transfer::ProgressSink* next)
    : window_(window), stop_(std::move(stop)), next_(next) {}

// A file of 3200 bytes has steps of 100, so 1650 bytes stand at 16. The lower bound of 1 keeps
// files under 32 bytes, and empty ones, from dividing by zero.
int64_t FileBar::Position(int64_t done, int64_t size) {
    const int64_t step =
        std::max<int64_t>((size >= 0 ? size : kAssumedFileSize) / kFileBarSteps, 1);
    return done / step;
}

void FileBar::SetPos(int64_t pos) const {
    // Without an announced size the position can grow far beyond the bar's range; the cap keeps
    // the cast to int valid.
    if (window_)
        window_->SetProgressPos(kIdProgFile, static_cast<int>(std::min<int64_t>(pos, INT_MAX)));
}

void FileBar::OnDownloadBegin() {
    SetPos(0);
    if (next_)
        next_->OnDownloadBegin();
}

void FileBar::OnDownloadStart(int64_t size, int64_t from) {
    size_ = size;
    last_ = Position(from, size);
    // A resumed download starts partway: 524288 of 1048576 bytes give position 16. Zero needs no
    // call, as OnDownloadBegin has set it.
    if (last_ != 0)
        SetPos(last_);
    if (next_)
        next_->OnDownloadStart(size, from);
}

void FileBar::OnDownloadBytes(int64_t done) {
    const int64_t pos = Position(done, size_);
    // Stopping freezes the bar, but the next sink still gets the bytes.
    if (pos != last_ && !stop_.Stopped()) {
        last_ = pos;
        SetPos(pos);
    }
    if (next_)
        next_->OnDownloadBytes(done);
}

void FileBar::OnDownloadWhole() {
    SetPos(kFileBarSteps);
    if (next_)
        next_->OnDownloadWhole();
}

void FileBar::OnDownloadTick() {
    if (next_)
        next_->OnDownloadTick();
}

void FileBar::OnRetryWait(const transfer::RetryWait& wait) {
    if (next_)
        next_->OnRetryWait(wait);
}

std::optional<uint64_t> RunByteTotal(const CUpgrade& upgrade, const trust::SignedList* list) {
    if (!list)
        return std::nullopt;
    uint64_t total = 0;
    for (int i = 0; i < upgrade.nFileCount; ++i) {
        const trust::ListedFile* file = list->FindFile(upgrade.szFileNames[i]);
        // One unlisted file makes the total unknown, since a partial sum would fill the overall
        // bar too early.
        if (!file)
            return std::nullopt;
        total += file->size;
    }
    return total;
}

// A window that is also a transfer view gets whole reports instead of status text. The cast gives
// null for other windows and for a null one, and an empty clock falls back to the steady one.
RunProgress::RunProgress(IPatchWindow* window, std::optional<uint64_t> runTotal, Clock clock)
    : window_(window),
      view_(dynamic_cast<transfer::ITransferView*>(window)),
      runTotal_(runTotal),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {}

void RunProgress::Begin() {
    if (!DrivesTotalBar() || !window_)
        return;
    window_->SetProgressRange(kIdProgTotal, 0, 100);
    MoveTotalBar();
}

// Starts the hold and stall times afresh; the sum of ended files stays untouched.
void RunProgress::BeginFile(const std::string& path, std::optional<uint64_t> listed) {
    path_ = path;
    listed_ = listed;
    size_ = listed;
    fileDone_ = 0;
    fileStartMs_ = clock_();
    lastReportMs_ = fileStartMs_;
    lastByteMs_ = fileStartMs_;
    reported_ = false;
    speed_.Reset();
}

// Can come again for the same file after a retry, so the count is set to the resume point and not
// added to. A negative size leaves the listed one standing.
void RunProgress::OnDownloadStart(int64_t size, int64_t from) {
    if (size >= 0)
        size_ = static_cast<uint64_t>(size);
    fileDone_ = from > 0 ? static_cast<uint64_t>(from) : 0;
    speed_.Reset();
    lastByteMs_ = clock_();
    // Bytes already held go in as the starting sample, before new ones arrive.
    speed_.Add(lastByteMs_, fileDone_);
    MoveTotalBar();
}

// The argument is the file's running total, not the size of the last chunk.
void RunProgress::OnDownloadBytes(int64_t done) {
    const uint64_t before = fileDone_;
    fileDone_ = done > 0 ? static_cast<uint64_t>(done) : 0;
    // A body that runs past its listed size is refused by the download; the bar
    // must not run past the file meanwhile.
    if (listed_)
        fileDone_ = std::min(fileDone_, *listed_);
    const int64_t now = clock_();
    // Reports of downloads on other threads come now and then, bytes or not.
    if (fileDone_ != before)
        lastByteMs_ = now;
    speed_.Add(now, fileDone_);
    MoveTotalBar();
    // The window keeps the text the worker set for a moment first; a view that
    // prints lines has printed that text already.
    const int64_t hold = view_ ? 0 : kHoldMs;
    // For a window, a file begun at 0 ms stays quiet at 1000, reports at 1200, skips 1300 and
    // reports again at 1450. The bar above has moved regardless.
    if (now - fileStartMs_ < hold || (reported_ && now - lastReportMs_ < kIntervalMs))
        return;
    lastReportMs_ = now;
    Report(false, StalledSeconds(now));
}

std::optional<int64_t> RunProgress::StalledSeconds(int64_t now) const {
    const int64_t quiet = now - lastByteMs_;
    if (quiet < kStallMs)
        return std::nullopt;
    // Whole seconds, rounded down: 3999 ms of quiet gives 3, while 2999 ms counts as no stall.
    return quiet / 1000;
}

void RunProgress::OnDownloadTick() {
    const int64_t now = clock_();
    const int64_t quiet = now - lastByteMs_;
    // Stall lines come at most once a second, as the number they show changes no faster.
    if (quiet < kStallMs || now - fileStartMs_ < (view_ ? 0 : kHoldMs) ||
        now - lastReportMs_ < 1000)
        return;
    lastReportMs_ = now;
    Report(false, quiet / 1000);
}

void RunProgress::OnRetryWait(const transfer::RetryWait& wait) {
    ShowLine(transfer::FormatRetryWait(wait));
    // The next try starts a new stretch: no stall is counted from before the wait.
    lastByteMs_ = clock_();
    speed_.Reset();
}

void RunProgress::ShowLine(const std::string& line) {
    if (!window_)
        return;
    SetStatusText(line.c_str());
    window_->StatusTextChanged();
}

void RunProgress::EndFile() {
    if (reported_ && view_)
        Report(true);
    // The listed size counts even when nothing was fetched, so a 500-byte file already in place
    // still adds 500. Clearing the current count then keeps RunDone() from adding the file twice.
    runDone_ += listed_ ? *listed_ : fileDone_;
    fileDone_ = 0;
    MoveTotalBar();
}

void RunProgress::Unpacking(size_t entries) {
    transfer::TransferReport r;
    r.phase = transfer::TransferReport::Phase::kUnpack;
    r.path = path_;
    r.entries = entries;
    ShowUnpack(r);
}

void RunProgress::Unpacked(size_t done, size_t total) {
    transfer::TransferReport r;
    r.phase = transfer::TransferReport::Phase::kUnpack;
    r.path = path_;
    r.unpacked = done;
    r.files = total;
    // An archive without files is finished at once, as 0 of 0.
    r.finished = done >= total;
    ShowUnpack(r);
}

void RunProgress::ShowUnpack(const transfer::TransferReport& r) {
    if (view_) {
        view_->ShowTransfer(r);
    } else if (window_ && clock_() - fileStartMs_ >= kHoldMs) {
        // A file that came at once keeps the worker's text instead: the window's
        // timer would never have shown it.
        SetStatusText(transfer::FormatReport(r, kWindowPathLimit).c_str());
        window_->StatusTextChanged();
    }
}

void RunProgress::Report(bool finished, std::optional<int64_t> stalledSeconds) {
    reported_ = true;
    transfer::TransferReport r;
    r.path = path_;
    r.done = fileDone_;
    r.size = size_;
    r.finished = finished;
    r.stalledSeconds = stalledSeconds;
    // The closing line gives the average since BeginFile: 3000000 bytes in 1500 ms make 2000000 a
    // second. With no time elapsed the rate is left unset.
    if (finished) {
        const int64_t ms = clock_() - fileStartMs_;
        if (ms > 0)
            r.rate = static_cast<double>(fileDone_) * 1000.0 / static_cast<double>(ms);
    } else {
        r.rate = speed_.Rate();
    }
    if (view_) {
        view_->ShowTransfer(r);
    } else if (window_) {
        SetStatusText(transfer::FormatReport(r, kWindowPathLimit).c_str());
        window_->StatusTextChanged();
    }
}

// With 750 of 1000 bytes done the bar stands at 75; a total of zero shows 100 instead of dividing
// by it. The stored position starts at -1, so the first 0 is sent too. A retry from the beginning
// can move the bar back.
void RunProgress::MoveTotalBar() {
    if (!runTotal_ || !window_)
        return;
    const uint64_t total = *runTotal_;
    const uint64_t done = std::min(RunDone(), total);
    const int pos = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (pos == totalPos_)
        return;
    totalPos_ = pos;
    window_->SetProgressPos(kIdProgTotal, pos);
}
