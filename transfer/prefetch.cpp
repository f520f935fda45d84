#include "transfer/prefetch.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "transfer/transferpool.h"

namespace transfer {

void SharedProgress::OnDownloadStart(int64_t size, int64_t from) {
    std::lock_guard lock(lock_);
    ++now_.starts;
    now_.size = size;
    now_.from = from;
    now_.done = from;
}

void SharedProgress::OnDownloadBytes(int64_t done) {
    std::lock_guard lock(lock_);
    now_.done = done;
}

SharedProgress::Snapshot SharedProgress::Read() const {
    std::lock_guard lock(lock_);
    return now_;
}

struct Prefetcher::Job {
    size_t index = 0;
    Request request;
    SharedProgress progress;
    std::atomic<bool> dropped{false};
    bool done = false;  // under lock_
    std::optional<Staged> result;
};

Prefetcher::Prefetcher(TransferPool* pool, platform::DurableBatch* batch, size_t transfers,
                       StopToken stop, MirrorSet mirrors)
    : pool_(pool), batch_(batch), runStop_(std::move(stop)), mirrors_(std::move(mirrors)) {
    for (size_t i = 0; i < transfers; ++i)
        threads_.emplace_back([this] { Run(); });
}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void Prefetcher::Start(size_t index, Request request) {
    auto job = std::make_shared<Job>();
    job->index = index;
    job->request = std::move(request);
    {
        std::lock_guard lock(lock_);
        jobs_[index] = job;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool Prefetcher::Has(size_t index) const {
    std::lock_guard lock(lock_);
    return jobs_.count(index) != 0;
}

std::string Prefetcher::UrlOf(size_t index) const {
    std::lock_guard lock(lock_);
    auto it = jobs_.find(index);
    return it == jobs_.end() ? std::string() : it->second->request.url;
}

size_t Prefetcher::Pending() const {
    std::lock_guard lock(lock_);
    return jobs_.size();
}

Prefetcher::Staged Prefetcher::Take(size_t index, const Tick& tick) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(lock_);
        auto it = jobs_.find(index);
        if (it == jobs_.end())
            return platform::Error(platform::Error::Kind::kBadData, "the file was not fetched");
        job = it->second;
    }
    for (;;) {
        {
            std::unique_lock lock(lock_);
            if (done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return job->done; }))
                break;
        }
        if (tick)
            tick(job->progress.Read());
    }
    if (tick)
        tick(job->progress.Read());
    std::lock_guard lock(lock_);
    jobs_.erase(index);
    return std::move(*job->result);
}

void Prefetcher::Drop(size_t index) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(lock_);
        auto it = jobs_.find(index);
        if (it == jobs_.end())
            return;
        job = it->second;
        jobs_.erase(it);
        job->dropped = true;
        if (!job->done)
            return;  // its thread discards what it fetches
    }
    if (*job->result)
        (**job->result)->Discard();
}

void Prefetcher::Run() {
    CGetHttp http;
    http.UsePool(pool_);
    http.SetMirrors(mirrors_);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
            if (stop_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Staged got = platform::Error::Cancelled();
        if (!job->dropped) {
            const Request& r = job->request;
            Job* raw = job.get();
            got = http.Stage(
                {r.url, r.localPath, r.listed, r.archive ? nullptr : batch_, &job->progress,
                 runStop_.Or([this, raw] { return stop_.load() || raw->dropped.load(); })});
            if (!got && !got.error().IsCancelled())
                platform::Log("file %s fetched ahead: %s", r.url.c_str(),
                              got.error().Message().c_str());
        }
        bool drop = false;
        {
            std::lock_guard lock(lock_);
            job->result = std::move(got);
            job->done = true;
            drop = job->dropped;
        }
        done_.notify_all();
        if (drop && *job->result)
            (**job->result)->Discard();
    }
}

}  // namespace transfer
