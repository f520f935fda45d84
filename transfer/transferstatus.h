// Progress of a transfer in numbers: the status line of a download
// ("data/ui/citadel.zip  41.2 / 120.0 MB  3.1 MB/s  0:25 left") and its speed
// estimate. Units are binary (1 KB = 1024 bytes), as the speed limit's are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

// A name from the server or an archive as a box or a status line shows it: control
// bytes (a NUL would cut the text, an escape sequence would reach orv-patch's
// terminal) become \xNN; every other byte stays, for the box to decode (a CP949
// name's among them).
std::string ShownName(const std::string& name);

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
    // Seconds since the last byte, when nothing has come for a while: the line says
    // so instead of a speed the line no longer has.
    std::optional<int64_t> stalledSeconds;
};

// The line for a report. `pathLimit` bytes of the path at most (its start is
// cut, never inside a UTF-8 character); 0: the whole path.
std::string FormatReport(const TransferReport& report, size_t pathLimit = 0);

// A front end that shows transfer lines itself (orv-patch prints them) instead of
// the status line: a window that is also one gets the lines.
class ITransferView {
  public:
    virtual ~ITransferView() = default;
    virtual void ShowTransfer(const TransferReport& report) = 0;
};

}  // namespace transfer
