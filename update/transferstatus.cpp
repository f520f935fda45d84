/*
 * Turns the byte counts of an update run into status text and a position for the overall bar.
 * ObservedReceiver hands each response and piece of body to the inner receiver first, then tells
 * its observer how much of the whole file is there. RunProgress, as that observer, feeds
 * SpeedEstimate, moves the bar, and at intervals builds a TransferReport, which goes to the view
 * as it is or through FormatReport into the status line. BeginFile has to come before a file's
 * byte counts and EndFile after them, because EndFile moves the file's share into the run's sum.
 */
#include "update/transferstatus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "unzip/catalog.h"
#include "unzip/unzipfile.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/signedlist.h"
#include "update/upgrade.h"

namespace transfer {

namespace {

constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
// Index of the last name in kUnits. UnitOf stops here, so kUnits[unit] stays in range; the two
// must change together.
constexpr int kLastUnit = 4;

// The unit `bytes` is shown in: the largest whose value is at least 1.
int UnitOf(double bytes) {
    // 1048550 bytes are 1023.975 KB, which the last step moves on to MB, so they print as "1.0
    // MB". Past TB the number just grows longer.
    int unit = 0;
    while (unit < kLastUnit && bytes >= 1024.0) {
        bytes /= 1024.0;
        ++unit;
    }
    // 1023.96 KB would print as "1024.0 KB".
    if (unit > 0 && unit < kLastUnit && bytes >= 1023.95)
        ++unit;
    return unit;
}

std::string InUnit(double bytes, int unit) {
    char out[32];
    if (unit == 0)
        std::snprintf(out, sizeof out, "%.0f", bytes);
    else
        std::snprintf(out, sizeof out, "%.1f", bytes / std::pow(1024.0, unit));
    return out;
}

// A path for a line: control bytes escaped (a name from the server must not drive
// a terminal or cut the text), cut at its start to `limit` bytes.
std::string ShownPath(const std::string& path, size_t limit) {
    // Escaping comes before the cut, since it can lengthen the name and the limit counts shown
    // bytes.
    const std::string out = ShownName(path);
    if (limit == 0 || out.size() <= limit)
        return out;
    static const std::string kEllipsis = "...";
    // With a limit of 40, a 50-byte name is cut at 50 - 37 = 13: three dots and 37 bytes. The loop
    // then steps over UTF-8 continuation bytes, so the result may be a little shorter.
    size_t from = out.size() - (limit - std::min(limit, kEllipsis.size()));
    while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80)
        ++from;
    return kEllipsis + out.substr(from);
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string FormatSize(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    const int unit = UnitOf(b);
    return InUnit(b, unit) + " " + kUnits[unit];
}

std::string FormatSizePair(uint64_t done, uint64_t size) {
    // The larger value picks the unit for both: 512 KB of 2 MB reads "0.5 / 2.0 MB".
    const int unit = UnitOf(static_cast<double>(std::max(done, size)));
    return InUnit(static_cast<double>(done), unit) + " / " +
           InUnit(static_cast<double>(size), unit) + " " + kUnits[unit];
}

std::string FormatRate(double bytesPerSecond) {
    // Written as a negation so that NaN, which fails every comparison, becomes 0 too.
    if (!(bytesPerSecond > 0))
        bytesPerSecond = 0;
    return FormatSize(static_cast<uint64_t>(std::llround(bytesPerSecond))) + "/s";
}

std::string FormatDuration(double seconds) {
    constexpr double kMax = 99.0 * 3600 + 59 * 60 + 59;
    if (!(seconds > 0))
        seconds = 0;
    // Capped before the cast, so a huge or infinite value still fits the integer. Rounded up: 24.2
    // s shows as "0:25", and "0:00" appears only for zero.
    const long long s = static_cast<long long>(std::ceil(std::min(seconds, kMax)));
    char out[32];
    if (s >= 3600)
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(out, sizeof out, "%lld:%02lld", s / 60, s % 60);
    return out;
}

void SpeedEstimate::Reset() {
    samples_.clear();
}

void SpeedEstimate::Add(int64_t ms, uint64_t bytes) {
    if (!samples_.empty() && ms < samples_.back().first)
        ms = samples_.back().first;  // a steady clock does not go back; be sure
    // With samples at 0, 2000, 4000 and 6000 ms, one at 7000 drops the one at 0, because 2000 is
    // already at the window's start. Two samples are left at the least, as Rate needs a pair.
    samples_.emplace_back(ms, bytes);
    // Keep one sample at or before the window's start, so that the span covers it.
    while (samples_.size() > 2 && samples_[1].first <= ms - kWindowMs)
        samples_.pop_front();
}

std::optional<double> SpeedEstimate::Rate() const {
    if (samples_.size() < 2)
        return std::nullopt;
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    // The minimum span also rules out a division by zero, and the byte check keeps the unsigned
    // difference from wrapping.
    if (t1 - t0 < kMinSpanMs || b1 < b0)
        return std::nullopt;
    return static_cast<double>(b1 - b0) * 1000.0 / static_cast<double>(t1 - t0);
}

std::string FormatReport(const TransferReport& r, size_t pathLimit) {
    std::string line = ShownPath(r.path, pathLimit);
    // A file count wins over the entry count; Unpacking leaves `files` at 0 and so gets the
    // "entries" wording below.
    if (r.phase == TransferReport::Phase::kUnpack && r.files > 0) {
        line += "  unpacking " + std::to_string(r.unpacked) + " / " + std::to_string(r.files) +
                (r.files == 1 ? " file" : " files");
        return line;
    }
    if (r.phase == TransferReport::Phase::kUnpack) {
        line +=
            "  unpacking " + std::to_string(r.entries) + (r.entries == 1 ? " entry" : " entries");
        return line;
    }
    line += "  ";
    line += r.size ? FormatSizePair(r.done, *r.size) : FormatSize(r.done);
    if (r.rate)
        line += "  " + FormatRate(*r.rate);
    if (r.finished) {
        line += "  done";
    } else if (r.rate && *r.rate >= 1.0 && r.size && *r.size >= r.done) {
        // 1000 bytes left at 400 B/s are 2.5 s, shown as "0:03 left". The condition above keeps
        // the subtraction from wrapping and the divisor at 1 or more.
        line += "  " + FormatDuration(static_cast<double>(*r.size - r.done) / *r.rate) + " left";
    }
    return line;
}

platform::Expected<HttpReceiver::Next> ObservedReceiver::OnResponse(const HttpResponse& response) {
    auto next = inner_.OnResponse(response);
    // The observer hears only of a response whose body the inner receiver goes on to take.
    if (!next || *next != Next::kMore || !observer_)
        return next;
    const int64_t announced = response.contentLength();
    int64_t whole = announced;
    base_ = 0;
    if (response.status() == 206) {
        base_ = offset_;
        unsigned long long first = 0, last = 0, size = 0;
        const std::vector<std::string> range = response.Header("Content-Range");
        if (range.size() == 1 &&
            std::sscanf(range[0].c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) == 3) {
            base_ = first;
            whole = static_cast<int64_t>(size);
        } else if (announced >= 0) {
            whole = static_cast<int64_t>(offset_) + announced;
        }
    }
    done_ = 0;
    observer_->OnDownloadStart(whole, static_cast<int64_t>(base_));
    return next;
}

platform::Expected<HttpReceiver::Next> ObservedReceiver::OnBody(const char* data, size_t size) {
    auto next = inner_.OnBody(data, size);
    // A piece the inner receiver failed on is not counted.
    if (next && observer_) {
        done_ += size;
        observer_->OnDownloadBytes(static_cast<int64_t>(base_ + done_));
    }
    return next;
}

size_t ArchiveEntryCount(const std::string& path) {
    try {
        CUnzipFile zip(path.c_str());
        return zip.bOpened ? zip.state.nEntries : 0;
    } catch (CException* e) {
        (void)unzip::ErrorFromException(e);  // releases it
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::optional<uint64_t> RunByteTotal(const CUpgrade& upgrade, const trust::SignedList* list) {
    if (!list)
        return std::nullopt;
    // A run of no files gives 0, not none; MoveTotalBar shows that as 100.
    uint64_t total = 0;
    for (int i = 0; i < upgrade.nFileCount; ++i) {
        const trust::ListedFile* file = list->FindFile(upgrade.szFileNames[i]);
        // One unlisted file voids the total, since a partial sum would fill the bar too early.
        if (!file)
            return std::nullopt;
        total += file->size;
    }
    return total;
}

RunProgress::RunProgress(IPatchWindow* window, std::optional<uint64_t> runTotal, Clock clock)
    : window_(window),
      view_(dynamic_cast<ITransferView*>(window)),
      runTotal_(runTotal),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {}

void RunProgress::Begin() {
    if (!DrivesTotalBar() || !window_)
        return;
    window_->SetProgressRange(kIdProgTotal, 0, 100);
    MoveTotalBar();
}

void RunProgress::BeginFile(const std::string& path, std::optional<uint64_t> listed) {
    path_ = path;
    listed_ = listed;
    // The listed size stands in until a response announces one; listed_ itself stays for the cap
    // and the run's sum.
    size_ = listed;
    fileDone_ = 0;
    fileStartMs_ = clock_();
    lastReportMs_ = fileStartMs_;
    reported_ = false;
    speed_.Reset();
}

void RunProgress::OnDownloadStart(int64_t size, int64_t from) {
    if (size >= 0)
        size_ = static_cast<uint64_t>(size);
    fileDone_ = from > 0 ? static_cast<uint64_t>(from) : 0;
    speed_.Reset();
    // The kept bytes are the first sample, so they do not count as speed.
    speed_.Add(clock_(), fileDone_);
    MoveTotalBar();
}

void RunProgress::OnDownloadBytes(int64_t done) {
    fileDone_ = done > 0 ? static_cast<uint64_t>(done) : 0;
    // A body that runs past its listed size is refused by the download; the bar
    // must not run past the file meanwhile.
    if (listed_)
        fileDone_ = std::min(fileDone_, *listed_);
    const int64_t now = clock_();
    speed_.Add(now, fileDone_);
    MoveTotalBar();
    // The window keeps the text the worker set for a moment first; a view that
    // prints lines has printed that text already.
    const int64_t hold = view_ ? 0 : kHoldMs;
    // Only the text is held back; the bar has already moved. The interval applies from the second
    // report on.
    if (now - fileStartMs_ < hold || (reported_ && now - lastReportMs_ < kIntervalMs))
        return;
    lastReportMs_ = now;
    Report(false);
}

void RunProgress::EndFile() {
    // Must run before fileDone_ is cleared below, as the last line shows it.
    if (reported_ && view_)
        Report(true);
    // The listed size counts even if nothing was fetched, so the sum still reaches RunByteTotal's
    // figure. fileDone_ is then cleared, or RunDone would count the file twice.
    runDone_ += listed_ ? *listed_ : fileDone_;
    fileDone_ = 0;
    MoveTotalBar();
}

void RunProgress::Unpacking(size_t entries) {
    TransferReport r;
    r.phase = TransferReport::Phase::kUnpack;
    r.path = path_;
    r.entries = entries;
    ShowUnpack(r);
}

void RunProgress::Unpacked(size_t done, size_t total) {
    TransferReport r;
    r.phase = TransferReport::Phase::kUnpack;
    r.path = path_;
    r.unpacked = done;
    r.files = total;
    r.finished = done >= total;
    ShowUnpack(r);
}

void RunProgress::ShowUnpack(const TransferReport& r) {
    if (view_) {
        view_->ShowTransfer(r);
    } else if (window_ && clock_() - fileStartMs_ >= kHoldMs) {
        // A file that came at once keeps the worker's text instead: the window's
        // timer would never have shown it.
        SetStatusText(FormatReport(r, kWindowPathLimit).c_str());
        window_->StatusTextChanged();
    }
}

void RunProgress::Report(bool finished) {
    reported_ = true;
    TransferReport r;
    r.path = path_;
    r.done = fileDone_;
    r.size = size_;
    r.finished = finished;
    // The last line gives the average since BeginFile, the earlier ones the recent speed.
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
        SetStatusText(FormatReport(r, kWindowPathLimit).c_str());
        window_->StatusTextChanged();
    }
}

void RunProgress::MoveTotalBar() {
    if (!runTotal_ || !window_)
        return;
    const uint64_t total = *runTotal_;
    const uint64_t done = std::min(RunDone(), total);
    // Rounds down, so 199 of 200 bytes is 99 and 100 means the whole total.
    const int pos = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    // totalPos_ starts at -1, so the first position is sent even when it is 0; after that only
    // changes reach the window.
    if (pos == totalPos_)
        return;
    totalPos_ = pos;
    window_->SetProgressPos(kIdProgTotal, pos);
}

}  // namespace transfer
