#include "unzip/unpackrun.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "unzip/catalog.h"
#include "unzip/unzipfile.h"

namespace unzip {
namespace {

using Kind = platform::Error::Kind;

// The workers of one run share the next job to take and one outcome; the first
// failure wins and stops the others.
class Run {
  public:
    Run(const UnpackPlan& plan, const RunOptions& options) : plan_(plan), options_(options) {}

    // Takes jobs until none is left or the run has stopped. Nothing escapes it: a
    // worker thread that threw would end the process.
    void Work(CUnzipFile& zip) noexcept {
        std::string current;  // the target being unpacked, for the reason of a failure
        try {
            std::vector<char> block;
            zip.GoFirstEntry();
            uint32_t at = 0;  // the reader's current entry
            for (;;) {
                const size_t k = next_.fetch_add(1);
                if (k >= plan_.jobs.size() || stopped_.load())
                    break;
                const UnpackJob& job = plan_.jobs[k];
                current = job.target;
                if (block.empty())
                    block.resize(options_.block);
                while (at < job.index) {
                    // Fewer entries than the plan saw: the file was replaced.
                    if (!zip.GoNextEntry())
                        return Fail(platform::Error(Kind::kArchive,
                                                    "the archive changed while it was unpacked"));
                    ++at;
                }
                if (!Unpack(zip, job, block))
                    return;
                done_.fetch_add(1);
            }
            current.clear();
            zip.CloseArchive();
        } catch (CException* e) {
            Failed([&] { return ErrorFromException(e).In(current); });
        } catch (const std::bad_alloc&) {
            Failed(
                [&] { return platform::Error(Kind::kOutOfMemory, "out of memory").In(current); });
        } catch (const std::exception& e) {
            Failed([&] { return platform::Error(Kind::kIo, e.what()).In(current); });
        } catch (...) {
            Failed([&] { return platform::Error(Kind::kIo, "unknown failure").In(current); });
        }
    }

    // Read once every worker has ended.
    platform::Status Outcome(std::string* failedEntry) const {
        if (!failure_ && outOfMemory_.load())
            return platform::Error(Kind::kOutOfMemory, "out of memory");
        if (!failure_)
            return {};
        if (failedEntry)
            *failedEntry = failedEntry_;
        return *failure_;
    }

    bool Cancelled() const { return options_.cancelled && options_.cancelled(); }

    size_t Done() const { return done_.load(); }

    // A worker has returned from Work(): wakes the thread that reports progress.
    void Ended() {
        {
            std::lock_guard lock(endMutex_);
            ++ended_;
        }
        endWake_.notify_all();
    }

    // Waits until `workers` have ended or `ms` have passed; true when all have.
    bool WaitEnded(size_t workers, int ms) {
        std::unique_lock lock(endMutex_);
        return endWake_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return ended_ >= workers; });
    }

    // Stops every worker without a failure of its own (the caller's report threw).
    void Stop() { stopped_ = true; }

  private:
    // False when the worker must stop; the outcome is set then.
    bool Unpack(CUnzipFile& zip, const UnpackJob& job, std::vector<char>& block) {
        if (Cancelled()) {
            Fail(platform::Error::Cancelled());
            return false;
        }
        const bool write = job.write && !options_.checkOnly;
        platform::AtomicFile out;
        if (write) {
            out.SyncWith(options_.batch);
            if (!out.Open(job.target)) {
                Fail(out.error(), job.target);
                return false;
            }
        }
        zip.OpenEntry();
        const int piece = static_cast<int>(options_.block);
        int got;
        do {
            got = zip.ReadEntry(block.data(), options_.block);
            if (got > 0 && write && !out.Write(block.data(), static_cast<size_t>(got))) {
                Fail(out.error(), job.target);
                return false;
            }
            if (Cancelled()) {
                Fail(platform::Error::Cancelled());
                return false;
            }
            if (stopped_.load())
                return false;
        } while (got == piece);
        zip.CloseEntry();  // throws on a CRC mismatch: the target stays as it was
        if (write && !out.Commit(false)) {
            Fail(out.error(), job.target);
            return false;
        }
        return true;
    }

    // Records the failure that `why` makes; when even that runs out of memory, the
    // run still stops and reports the lack of memory.
    template <class Why>
    void Failed(Why why) noexcept {
        try {
            Fail(why());
        } catch (...) {
            outOfMemory_ = true;
            stopped_ = true;
        }
    }

    void Fail(platform::Error why, const std::string& entry = {}) {
        std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = std::move(why);
            failedEntry_ = entry;
        }
        stopped_ = true;
    }

    const UnpackPlan& plan_;
    const RunOptions& options_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> done_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> outOfMemory_{false};
    std::mutex mutex_;
    std::optional<platform::Error> failure_;
    std::string failedEntry_;
    std::mutex endMutex_;
    std::condition_variable endWake_;
    size_t ended_ = 0;
};

// Runs every reader on a thread of its own while this thread reports how many jobs
// are done. Without any thread to be had the first reader runs here, unreported.
void WorkAndReport(Run& run, std::vector<std::unique_ptr<CUnzipFile>>& readers, size_t total,
                   const RunOptions& options) {
    std::vector<std::jthread> workers;  // joined on the way out
    for (auto& reader : readers) {
        try {
            workers.emplace_back([&run, &zip = *reader] {
                run.Work(zip);
                run.Ended();
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (workers.empty()) {
        run.Work(*readers[0]);
        return;
    }
    const int interval = std::max(10, options.progressMs);
    size_t shown = 0;
    try {
        while (!run.WaitEnded(workers.size(), interval)) {
            if (const size_t done = run.Done(); done != shown) {
                shown = done;
                options.progress(done, total);
            }
        }
        for (std::jthread& t : workers)
            t.join();
        if (const size_t done = run.Done(); done != shown)
            options.progress(done, total);
    } catch (...) {
        run.Stop();
        throw;
    }
}

}  // namespace

platform::Status RunUnpack(const std::string& archivePath, const UnpackPlan& plan,
                           const RunOptions& options, std::string* failedEntry) {
    if (options.block == 0)
        return platform::Error(Kind::kBadData, "a block size of 0");
    Run run(plan, options);
    if (run.Cancelled())
        return platform::Error::Cancelled();
    size_t workers = std::max(1u, options.workers);
    workers = std::min(workers, std::max<size_t>(1, plan.jobs.size()));

    // Every reader is opened before anything is written: an entry may bear the
    // archive's own name and be renamed over it.
    std::vector<std::unique_ptr<CUnzipFile>> readers;
    try {
        while (readers.size() < workers && !plan.jobs.empty()) {
            auto zip = std::make_unique<CUnzipFile>(archivePath.c_str());
            if (!zip->bOpened) {
                if (readers.empty())
                    return platform::Error::FromErrno(errno, "opening " + archivePath);
                break;  // out of descriptors, say: fewer workers
            }
            readers.push_back(std::move(zip));
        }
    } catch (CException* e) {
        return ErrorFromException(e);
    } catch (const std::bad_alloc&) {
        if (readers.empty())
            return platform::Error(Kind::kOutOfMemory, "out of memory");
    }

    if (!options.checkOnly) {
        for (const std::string& dir : plan.dirs) {
            if (auto made = platform::MakeDirectories(dir); !made) {
                if (failedEntry)
                    *failedEntry = dir + "/";
                return std::move(made).error();
            }
        }
    }
    if (readers.empty())
        return {};

    if (options.progress) {
        WorkAndReport(run, readers, plan.jobs.size(), options);
        return run.Outcome(failedEntry);
    }
    std::vector<std::jthread> others;  // joined on the way out
    for (size_t i = 1; i < readers.size(); ++i) {
        try {
            others.emplace_back([&run, &zip = *readers[i]] { run.Work(zip); });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the others take every entry
        }
    }
    run.Work(*readers[0]);
    for (std::jthread& t : others)
        t.join();
    return run.Outcome(failedEntry);
}

}  // namespace unzip
