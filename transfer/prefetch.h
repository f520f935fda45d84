// Downloads fetched ahead of the patch worker: a few threads, each blocking in its
// own download while a transfer pool shares the connections among them. A file
// fetched ahead lands in its kept part or a temporary beside its target and is
// checked there; only the worker puts it in place, in manifest order, so that
// unpacking, syncing and recording versions keep their order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "transfer/gethttp.h"
#include "transfer/progresssink.h"
#include "transfer/stoptoken.h"

namespace platform {
class DurableBatch;
}
namespace trust {
struct ListedFile;
}

namespace transfer {

class TransferPool;

// One download's progress, told by the thread that downloads, read by another.
class SharedProgress : public ProgressSink {
  public:
    struct Snapshot {
        int starts = 0;  // responses accepted so far (a second attempt starts again)
        int64_t size = -1;
        int64_t from = 0;
        int64_t done = 0;
    };

    void OnDownloadStart(int64_t size, int64_t from) override;
    void OnDownloadBytes(int64_t done) override;
    Snapshot Read() const;

  private:
    mutable std::mutex lock_;
    Snapshot now_;
};

class Prefetcher {
  public:
    struct Request {
        std::string url;
        std::string localPath;
        const trust::ListedFile* listed = nullptr;  // must outlive the fetch
        bool archive = false;                       // passes through: not made durable
    };
    using Staged = platform::Expected<std::unique_ptr<StagedDownload>>;
    using Tick = std::function<void(const SharedProgress::Snapshot&)>;

    // `transfers` threads fetch, in the order files were started, through `pool`,
    // each failed file from `mirrors` in turn; the files that stay (not archives)
    // are made durable by `batch` once placed. Every download stops once `stop`
    // (the run's) says so.
    Prefetcher(TransferPool* pool, platform::DurableBatch* batch, size_t transfers, StopToken stop,
               MirrorSet mirrors = {});
    // Stops every download at once: temporaries go, kept parts stay for next time.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Starts fetching file `index` once a thread is free.
    void Start(size_t index, Request request);
    bool Has(size_t index) const;
    // The URL file `index` is fetched from; "" when it is not.
    std::string UrlOf(size_t index) const;
    // Files started and not yet taken or dropped.
    size_t Pending() const;
    // Waits for file `index` (which Has) and hands it over, or why it failed;
    // meanwhile `tick` is told its progress every tenth of a second, and once at
    // the end.
    Staged Take(size_t index, const Tick& tick);
    // The file will not be used: its download stops, and what of it is kept goes.
    void Drop(size_t index);

  private:
    struct Job;
    void Run();

    TransferPool* pool_;
    platform::DurableBatch* batch_;
    const StopToken runStop_;
    const MirrorSet mirrors_;
    mutable std::mutex lock_;
    std::condition_variable wake_;  // a job queued, or stopping
    std::condition_variable done_;  // a job finished
    std::deque<std::shared_ptr<Job>> queue_;
    std::map<size_t, std::shared_ptr<Job>> jobs_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace transfer
