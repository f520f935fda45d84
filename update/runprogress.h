// A run's progress as the window shows it: the per-file bar, the status line and
// the overall bar, moved by what the downloads report (transfer::ProgressSink) and
// by the worker's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "transfer/progresssink.h"
#include "transfer/stoptoken.h"
#include "transfer/transferstatus.h"

class CUpgrade;
class IPatchWindow;
namespace trust {
struct SignedList;
}

// The window's per-file bar (control 1007, range 0..32) as a download's sink: at 0
// when an attempt begins, then in thirty-seconds of the file's size (of 1 MB when
// none was announced) as its bytes arrive, moved only when its position changes and
// no more once `stop` says so; full when a kept part held the whole file. Every
// report goes on to `next` (the run's progress) too, when there is one.
class FileBar : public transfer::ProgressSink {
  public:
    FileBar(IPatchWindow* window, transfer::StopToken stop, transfer::ProgressSink* next = nullptr);

    void OnDownloadBegin() override;
    void OnDownloadStart(int64_t size, int64_t from) override;
    void OnDownloadBytes(int64_t done) override;
    void OnDownloadWhole() override;
    void OnDownloadTick() override;
    void OnRetryWait(const transfer::RetryWait& wait) override;

    // Where the bar stands for `done` bytes of a file of `size` bytes (-1: none
    // announced).
    static int64_t Position(int64_t done, int64_t size);
    void SetPos(int64_t pos) const;

  private:
    IPatchWindow* window_;
    transfer::StopToken stop_;
    transfer::ProgressSink* next_;
    int64_t size_ = -1;
    int64_t last_ = 0;
};

// The bytes a run will fetch: the sum of the signed list's sizes of every file
// of `upgrade`; none without a list, or when it does not name every file.
std::optional<uint64_t> RunByteTotal(const CUpgrade& upgrade, const trust::SignedList* list);

// A run's progress as the worker reports it to its window: the status line of the
// current download (after the design's own text has been on show for a moment),
// and, when the run's byte total is known, the overall bar in hundredths of it
// (range 0..100, so that the finish step's position 100 shows it full).
class RunProgress : public transfer::ProgressSink {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds, steady

    // How long the text the worker set before a file stays before numbers replace it
    // (longer than one tick of the window's one-second timer), and how often a line
    // is reported after that.
    static constexpr int64_t kHoldMs = 1200;
    static constexpr int64_t kIntervalMs = 250;
    // Bytes of path the window's status line keeps.
    static constexpr size_t kWindowPathLimit = 40;

    RunProgress(IPatchWindow* window, std::optional<uint64_t> runTotal, Clock clock = {});

    // True when the overall bar follows bytes: the worker then leaves its range
    // and positions to this object.
    bool DrivesTotalBar() const { return runTotal_.has_value(); }
    // Sets the overall bar's range and start (only when DrivesTotalBar()).
    void Begin();

    // A file begins; `path` is its installed name, `listed` its listed size.
    void BeginFile(const std::string& path, std::optional<uint64_t> listed);
    // The file is in place (or nothing had to be fetched): its bytes count as done.
    void EndFile();
    // The archive of the current file is unpacked now; `entries` it holds. The
    // window shows it only after the worker's text has had its moment.
    void Unpacking(size_t entries);
    // `done` of the archive's `total` files are unpacked; on the worker's thread, as
    // the unpacking reports it (a few times a second).
    void Unpacked(size_t done, size_t total);

    void OnDownloadStart(int64_t size, int64_t from) override;
    void OnDownloadBytes(int64_t done) override;
    // With no byte for kStallMs the line says since when, not the last speed.
    void OnDownloadTick() override;
    // The line tells the wait before the next try.
    void OnRetryWait(const transfer::RetryWait& wait) override;
    static constexpr int64_t kStallMs = 3000;

    // Bytes of the run done so far (files ended plus the current one's).
    uint64_t RunDone() const { return runDone_ + fileDone_; }

  private:
    void Report(bool finished, std::optional<int64_t> stalledSeconds = std::nullopt);
    void ShowLine(const std::string& line);
    // Seconds since the last byte when that is kStallMs or more; none otherwise.
    std::optional<int64_t> StalledSeconds(int64_t now) const;
    // Shows an unpacking line: a view gets every one, the window only once the
    // worker's text has had its moment.
    void ShowUnpack(const transfer::TransferReport& report);
    void MoveTotalBar();

    IPatchWindow* window_;
    transfer::ITransferView* view_;
    std::optional<uint64_t> runTotal_;
    Clock clock_;
    transfer::SpeedEstimate speed_;
    std::string path_;
    std::optional<uint64_t> listed_;
    std::optional<uint64_t> size_;
    uint64_t runDone_ = 0;
    uint64_t fileDone_ = 0;
    int64_t fileStartMs_ = 0;
    int64_t lastReportMs_ = 0;
    int64_t lastByteMs_ = 0;
    bool reported_ = false;
    int totalPos_ = -1;
};
