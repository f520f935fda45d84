/*
 * Runs curl transfers from many threads on one thread that drives the multi handle. Perform and
 * Submit put a job in incoming_ under lock_ and wake the thread if it is polling; Run takes the
 * jobs over, drives them, and hands each result back through a condition variable or a callback.
 * Only Run touches the map of active jobs, so it needs no lock. Where the multi handle could not
 * be made, both calls run the transfer on the caller's thread instead.
 */
#include "transfer/transferpool.h"

#include <curl/curl.h>

#include <unordered_map>
#include <vector>

#include "transfer/httpoptions.h"

namespace transfer {

namespace {
// How long the pool's thread waits for sockets at most: progress callbacks, which
// see cancellation, run at least this often.
constexpr int kPollMillis = 100;
}  // namespace

// Perform keeps its job on its own stack and waits for done; Submit allocates one, which Run
// deletes after calling then.
struct TransferPool::Job {
    CURL* easy = nullptr;
    CURLcode rc = CURLE_OK;
    bool done = false;
    // Its own, so that a transfer's end wakes only the thread that waits for it.
    std::condition_variable finished;
    // Set for a transfer nobody waits for (Submit): told instead, and the job freed.
    std::function<void(int)> then;
};

TransferPool::TransferPool() {
    EnsureHttpStarted();
    CURLM* multi = curl_multi_init();
    if (!multi)
        return;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    multi_ = multi;
    // Started last, since Run reads multi_ as soon as it begins.
    thread_ = std::thread([this] { Run(); });
}

TransferPool::~TransferPool() {
    if (!multi_)
        return;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        if (polling_)
            curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
    // Run leaves its loop only once no job is queued or active, so this waits for submitted
    // transfers to end and their callbacks to return.
    thread_.join();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

int TransferPool::Perform(void* easy) {
    if (!multi_)
        return curl_easy_perform(static_cast<CURL*>(easy));
    Job job;
    job.easy = static_cast<CURL*>(easy);
    std::unique_lock lock(lock_);
    incoming_.push_back(&job);
    if (polling_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    job.finished.wait(lock, [&job] { return job.done; });
    return job.rc;
}

void TransferPool::Submit(void* easy, std::function<void(int)> done) {
    if (!multi_) {
        done(curl_easy_perform(static_cast<CURL*>(easy)));
        return;
    }
    auto* job = new Job;
    job->easy = static_cast<CURL*>(easy);
    job->then = std::move(done);
    std::lock_guard lock(lock_);
    incoming_.push_back(job);
    // A live Gather holds the wake back, not the job: the thread still takes it when its poll
    // ends, after about kPollMillis at the latest.
    if (polling_ && gathering_ == 0)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

TransferPool::Gather::Gather(TransferPool& pool) : pool_(pool) {
    std::lock_guard lock(pool_.lock_);
    ++pool_.gathering_;
}

TransferPool::Gather::~Gather() {
    std::lock_guard lock(pool_.lock_);
    if (--pool_.gathering_ == 0 && pool_.polling_ && !pool_.incoming_.empty())
        curl_multi_wakeup(static_cast<CURLM*>(pool_.multi_));
}

void TransferPool::Run() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    std::unordered_map<CURL*, Job*> active;
    auto finish = [this](Job* job, CURLcode rc) {
        if (job->then) {
            // Called without lock_, so it may Submit again; a Perform from here would wait for the
            // very thread it blocks.
            job->then(static_cast<int>(rc));
            delete job;
            return;
        }
        {
            std::lock_guard lock(lock_);
            job->rc = rc;
            job->done = true;
            // Under the lock: the waiter may return and destroy the job once it is done.
            job->finished.notify_one();
        }
    };
    for (;;) {
        std::vector<Job*> added;
        {
            std::lock_guard lock(lock_);
            if (stopping_ && incoming_.empty() && active.empty())
                break;
            added.assign(incoming_.begin(), incoming_.end());
            incoming_.clear();
        }
        for (Job* job : added) {
            if (curl_multi_add_handle(multi, job->easy) != CURLM_OK)
                finish(job, CURLE_FAILED_INIT);
            else
                active.emplace(job->easy, job);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            // The message is read before this call, which makes it invalid.
            curl_multi_remove_handle(multi, easy);
            if (auto it = active.find(easy); it != active.end()) {
                Job* job = it->second;
                active.erase(it);
                finish(job, rc);
            }
        }
        {
            // Transfers handed over meanwhile are taken at once; later ones wake it.
            std::lock_guard lock(lock_);
            // The check and polling_ = true share one lock, so a job added after the check sees
            // polling_ and wakes the thread; curl keeps a wakeup sent before the poll begins,
            // which then returns at once.
            if (!incoming_.empty() || (stopping_ && active.empty()))
                continue;
            polling_ = true;
        }
        curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
        std::lock_guard lock(lock_);
        polling_ = false;
    }
}

}  // namespace transfer
