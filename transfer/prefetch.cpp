/*
 * Downloads files ahead of need, each under an index, and hands each result over through Take.
 * Start sends a download either to the transfer pool, for a first request that ties up no thread,
 * or to a queue served by threads; OnFirst moves a pool job to that queue when its first request
 * did not settle it. Both routes end in Finish, which wakes Take, while Drop gives a download up
 * at any stage. The job table, queues, slots and results are shared under lock_; the stop and drop
 * flags are also read without it.
 */
#include "transfer/prefetch.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "transfer/transferpool.h"

namespace transfer {

// A resumed download counts from its kept bytes: with size 1000 and from 300, done reads 300
// before the first new byte. starts grows with each call, so a reader can tell a new attempt from
// progress going backwards.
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

namespace {
// First requests in the pool at once: with kept-alive connections a few more than
// the pool's connections keep each busy while the next answer is judged.
constexpr size_t kFirstRequests = 2 * TransferPool::kMaxConnections;
}  // namespace

// Shared by the table, the queues and the pool callback, so a job dropped from the table lives
// until its download ends. fetch points into the job itself (progress, request), which is why the
// job must outlive it.
struct Prefetcher::Job {
    size_t index = 0;
    Request request;
    FetchRequest fetch;  // its download, as every attempt makes it
    SharedProgress progress;
    std::atomic<bool> dropped{false};
    bool done = false;  // under lock_
    std::optional<Staged> result;
    std::optional<FirstRequest> first;  // made in the pool; a thread goes on from it
};

Prefetcher::Prefetcher(TransferPool* pool, platform::DurableBatch* batch, size_t transfers,
                       StopToken stop, MirrorSet mirrors)
    : pool_(pool), batch_(batch), runStop_(std::move(stop)), mirrors_(std::move(mirrors)) {
    for (size_t i = 0; i < transfers; ++i)
        threads_.emplace_back([this] { Run(); });
}

Prefetcher::~Prefetcher() {
    {
        // The flag is set under lock_ so that a thread between testing its wait condition and
        // sleeping cannot miss it.
        std::unique_lock lock(lock_);
        stop_ = true;
        firstQueue_.clear();
        // The requests in the pool see the stop and end; their clients go with this.
        poolDone_.wait(lock, [this] { return inPool_ == 0; });
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void Prefetcher::Start(size_t index, Request request) {
    auto job = std::make_shared<Job>();
    job->index = index;
    job->request = std::move(request);
    const Request& r = job->request;
    Job* raw = job.get();
    // The stop test holds a plain pointer: a shared one, stored inside the job's own fetch, would
    // keep the job alive for ever.
    job->fetch = {r.url,
                  r.localPath,
                  r.listed,
                  r.archive ? nullptr : batch_,
                  &job->progress,
                  runStop_.Or([this, raw] { return stop_.load() || raw->dropped.load(); }),
                  r.located ? &*r.located : nullptr};
    const bool first = pool_ && CGetHttp::FitsFirstRequest(job->fetch);
    CGetHttp* slot = nullptr;
    {
        std::lock_guard lock(lock_);
        jobs_[index] = job;
        if (!first) {
            queue_.push_back(job);
        } else if (!freeSlots_.empty()) {
            slot = freeSlots_.back();
            freeSlots_.pop_back();
        } else if (slots_.size() < kFirstRequests) {
            // Slots are made on demand up to kFirstRequests and then reused. Each is held by
            // pointer, so its address stays good for a running request while slots_ grows.
            slots_.push_back(std::make_unique<CGetHttp>());
            slot = slots_.back().get();
            slot->UsePool(pool_);
        } else {
            firstQueue_.push_back(job);
        }
        if (slot)
            ++inPool_;
    }
    if (!first)
        wake_.notify_one();
    else if (slot)
        StartFirst(job, slot);
}

void Prefetcher::StartFirst(const std::shared_ptr<Job>& job, CGetHttp* slot) {
    slot->StartFirst(job->fetch, [this, job, slot](FirstRequest first) {
        OnFirst(job, slot, std::move(first));
    });
}

void Prefetcher::OnFirst(const std::shared_ptr<Job>& job, CGetHttp* slot, FirstRequest first) {
    std::optional<std::unique_ptr<StagedDownload>> staged;
    // Done before lock_ is taken, so other jobs are not held up. staged stays empty when the
    // answer settles nothing yet, or when the job was stopped or dropped.
    if (!stop_ && !job->dropped)
        staged = CGetHttp::FinishFirst(first);
    std::shared_ptr<Job> next;
    bool threads = false;
    {
        std::lock_guard lock(lock_);
        if (staged) {
            Finish(job, std::move(*staged));
        } else if (stop_ || job->dropped) {
            Finish(job, platform::Error::Cancelled());
        } else {
            // What may be tried again, or concluded with a kept part's writes, is a
            // thread's to do.
            job->first = std::move(first);
            queue_.push_back(job);
            threads = true;
        }
        if (!firstQueue_.empty() && !stop_) {
            // The slot passes straight to the next waiting job, so inPool_ stays as it is; it
            // falls only when the slot goes idle.
            next = std::move(firstQueue_.front());
            firstQueue_.pop_front();
        } else {
            freeSlots_.push_back(slot);
            --inPool_;
        }
    }
    if (threads)
        wake_.notify_one();
    poolDone_.notify_all();
    if (next)
        StartFirst(next, slot);
}

// The caller holds lock_. That makes setting done and testing dropped one step against Drop, so
// exactly one of the two discards an unwanted result.
void Prefetcher::Finish(const std::shared_ptr<Job>& job, Staged result) {
    job->result = std::move(result);
    job->done = true;
    done_.notify_all();
    // Dropped meanwhile: nobody takes it, and what it fetched goes.
    if (job->dropped && *job->result)
        (**job->result)->Discard();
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

// Blocks until the job is done, calling tick without lock_ held about every 100 ms. A job that
// ends after 250 ms gives ticks near 100 and 200, then a last one with the final figures. The
// index stays in the table meanwhile, so Has and Pending still count it.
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
            return;  // what it fetches is discarded when it ends
    }
    // Once done is set the result no longer changes, so it is discarded here without holding
    // lock_.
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
            // Stopping comes before the queue: jobs still waiting there are left unrun.
            if (stop_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A job dropped while queued keeps this result and makes no request, but still passes
        // through Finish.
        Staged got = platform::Error::Cancelled();
        if (!job->dropped) {
            std::optional<FirstRequest> first = std::move(job->first);
            // With a first answer from the pool the download goes on from it; otherwise the thread
            // makes every request itself.
            got = first ? http.Stage(job->fetch, std::move(*first)) : http.Stage(job->fetch);
            if (!got && !got.error().IsCancelled())
                platform::Log("file %s fetched ahead: %s", job->request.url.c_str(),
                              got.error().Message().c_str());
        }
        std::lock_guard lock(lock_);
        Finish(job, std::move(got));
    }
}

}  // namespace transfer
