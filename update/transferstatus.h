// Progress of an update run in numbers: the status line of a download
// ("data/ui/citadel.zip  41.2 / 120.0 MB  3.1 MB/s  0:25 left"), its speed
// estimate, and where the overall bar stands in the bytes of the whole run.
// Units are binary (1 KB = 1024 bytes), as the speed limit's are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "update/httpclient.h"

class CUpgrade;
class IPatchWindow;
namespace trust {
struct SignedList;
}

namespace transfer {

// "512 B", "980.0 KB", "41.2 MB", "1.3 GB".
std::string FormatSize(uint64_t bytes);
// "41.2 / 120.0 MB": both in the unit the larger one needs.
std::string FormatSizePair(uint64_t done, uint64_t size);
// "3.1 MB/s".
std::string FormatRate(double bytesPerSecond);
// "0:25", "12:03", "1:02:03"; past 99 hours "99:59:59".
std::string FormatDuration(double seconds);

// Bytes per second over the last few seconds of a transfer. Samples are (time in
// milliseconds on a steady clock, bytes so far); a rate is given once the window
// spans kMinSpanMs, so that the first burst out of the socket's buffers does not
// promise a speed the line cannot keep.
class SpeedEstimate {
  public:
    static constexpr int64_t kWindowMs = 5000;
    static constexpr int64_t kMinSpanMs = 700;

    void Reset();
    void Add(int64_t ms, uint64_t bytes);
    std::optional<double> Rate() const;

  private:
    std::deque<std::pair<int64_t, uint64_t>> samples_;
};

// One status line as a view shows it.
struct TransferReport {
    enum class Phase { kDownload, kUnpack };
    Phase phase = Phase::kDownload;
    std::string path;  // installed path, control bytes escaped
    uint64_t done = 0;
    std::optional<uint64_t> size;  // announced or listed; none when unknown
    std::optional<double> rate;    // bytes per second
    size_t entries = 0;            // kUnpack: entries in the archive
    // kUnpack with files > 0: files unpacked so far of the files it writes.
    size_t unpacked = 0;
    size_t files = 0;
    bool finished = false;  // the file's last report (download or unpacking complete)
};

// The line for a report. `pathLimit` bytes of the path at most (its start is
// cut, never inside a UTF-8 character); 0: the whole path.
std::string FormatReport(const TransferReport& report, size_t pathLimit = 0);

// A front end that shows transfer lines itself (orv-patch prints them) instead of
// the status line. The worker asks its window for it by dynamic_cast.
class ITransferView {
  public:
    virtual ~ITransferView() = default;
    virtual void ShowTransfer(const TransferReport& report) = 0;
};

// Told of one download's bytes as they arrive, on the thread that downloads.
class DownloadObserver {
  public:
    virtual ~DownloadObserver() = default;
    // The response was accepted; `size` is the whole file's announced length, -1
    // when none; `from` bytes of it were kept from an earlier attempt.
    virtual void OnDownloadStart(int64_t size, int64_t from) = 0;
    // `done` bytes of the body have been written so far.
    virtual void OnDownloadBytes(int64_t done) = 0;
};

// Passes a download's response on to `inner` and tells `observer` how much of the
// whole file is there as the body arrives. `offset`: the bytes already kept when a
// range was asked for; a 206 continues from there, a 200 starts over.
class ObservedReceiver : public HttpReceiver {
  public:
    ObservedReceiver(HttpReceiver& inner, DownloadObserver* observer, uint64_t offset = 0)
        : inner_(inner), observer_(observer), offset_(offset) {}

    platform::Expected<Next> OnResponse(const HttpResponse& response) override;
    platform::Expected<Next> OnBody(const char* data, size_t size) override;
    bool Cancelled() const override { return inner_.Cancelled(); }

  private:
    HttpReceiver& inner_;
    DownloadObserver* observer_;
    uint64_t offset_;
    uint64_t base_ = 0;
    uint64_t done_ = 0;
};

// The number of entries the archive at `path` says it holds (its end record); 0
// when it cannot be read, which its unpacking then reports.
size_t ArchiveEntryCount(const std::string& path);

// The bytes a run will fetch: the sum of the signed list's sizes of every file
// of `upgrade`; none without a list, or when it does not name every file.
std::optional<uint64_t> RunByteTotal(const CUpgrade& upgrade, const trust::SignedList* list);

// A run's progress as the worker reports it to its window: the status line of the
// current download (after the design's own text has been on show for a moment),
// and, when the run's byte total is known, the overall bar in hundredths of it
// (range 0..100, so that the finish step's position 100 shows it full).
class RunProgress : public DownloadObserver {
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

    // Bytes of the run done so far (files ended plus the current one's).
    uint64_t RunDone() const { return runDone_ + fileDone_; }

  private:
    void Report(bool finished);
    // Shows an unpacking line: a view gets every one, the window only once the
    // worker's text has had its moment.
    void ShowUnpack(const TransferReport& report);
    void MoveTotalBar();

    IPatchWindow* window_;
    ITransferView* view_;
    std::optional<uint64_t> runTotal_;
    Clock clock_;
    SpeedEstimate speed_;
    std::string path_;
    std::optional<uint64_t> listed_;
    std::optional<uint64_t> size_;
    uint64_t runDone_ = 0;
    uint64_t fileDone_ = 0;
    int64_t fileStartMs_ = 0;
    int64_t lastReportMs_ = 0;
    bool reported_ = false;
    int totalPos_ = -1;
};

}  // namespace transfer
