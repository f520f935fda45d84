// Downloads fetched ahead of the patch worker, sharing a transfer pool's
// connections. A small file's request is handed to the pool at once and its checks
// run on the pool's thread when it ends: no thread waits for it, and the file costs
// no hand-over between threads but the worker's. Anything else (a file that goes
// through a kept part, a request that failed and is tried again, after waits, from
// mirrors or past caches) runs on a few threads, each blocking in its own download.
// A file fetched ahead lands in its kept part or a temporary beside its target and
// is checked there; only the worker puts it in place, in manifest order, so that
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/names.h"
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
        // Its target as the worker just looked it up, if it did: not looked up again.
        std::optional<platform::Located> located;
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
    // Hands `job`'s first request to the pool through `slot` (no lock held).
    void StartFirst(const std::shared_ptr<Job>& job, CGetHttp* slot);
    // On the pool's thread once that request has ended.
    void OnFirst(const std::shared_ptr<Job>& job, CGetHttp* slot, FirstRequest first);
    // Under lock_: `job` has its result; wakes whoever waits for it.
    void Finish(const std::shared_ptr<Job>& job, Staged result);

    TransferPool* pool_;
    platform::DurableBatch* batch_;
    const StopToken runStop_;
    const MirrorSet mirrors_;
    mutable std::mutex lock_;
    std::condition_variable wake_;                 // a job queued, or stopping
    std::condition_variable done_;                 // a job finished
    std::deque<std::shared_ptr<Job>> queue_;       // for the threads
    std::deque<std::shared_ptr<Job>> firstQueue_;  // waiting for a free slot
    std::map<size_t, std::shared_ptr<Job>> jobs_;
    std::atomic<bool> stop_{false};
    // Clients for first requests in the pool: one each, while it runs.
    std::vector<std::unique_ptr<CGetHttp>> slots_;
    std::vector<CGetHttp*> freeSlots_;
    size_t inPool_ = 0;                 // first requests not ended yet
    std::condition_variable poolDone_;  // one ended
    std::vector<std::thread> threads_;
};

}  // namespace transfer
