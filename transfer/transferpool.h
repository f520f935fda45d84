// One libcurl multi handle driven by a thread of its own, so that several
// blocking downloads share its connections: over https they multiplex on one
// HTTP/2 connection where the server offers it, otherwise they keep up to
// kMaxConnections HTTP/1.1 connections alive. Callers hand an easy handle over
// and wait; its callbacks then run on the pool's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace transfer {

class TransferPool {
  public:
    // Transfers beyond this wait for a connection to come free.
    static constexpr long kMaxConnections = 4;

    TransferPool();
    ~TransferPool();  // every Perform must have returned
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Runs the transfer set up on `easy` (a CURL*) to its end, as curl_easy_perform
    // does, and returns its CURLcode. Nothing must touch the handle meanwhile.
    int Perform(void* easy);
    // Starts it without waiting: `done` gets the CURLcode on the pool's thread once
    // the transfer has ended (and must not wait there for long). Without a running
    // pool it runs on the calling thread at once.
    void Submit(void* easy, std::function<void(int)> done);

    // While one lives, transfers handed over with Submit wait for it to go, which
    // wakes the pool's thread once for them all instead of once each.
    class Gather {
      public:
        explicit Gather(TransferPool& pool);
        ~Gather();
        Gather(const Gather&) = delete;
        Gather& operator=(const Gather&) = delete;

      private:
        TransferPool& pool_;
    };

    // Whether the pool could be started; Perform falls back to the calling thread
    // otherwise.
    bool running() const { return multi_ != nullptr; }

  private:
    struct Job;
    void Run();

    void* multi_ = nullptr;
    std::mutex lock_;
    std::deque<Job*> incoming_;
    bool stopping_ = false;
    // The pool's thread waits on its sockets: a new transfer must wake it (a
    // system call each way), which one that is busy anyway does not need.
    bool polling_ = false;
    int gathering_ = 0;  // Gathers alive
    std::thread thread_;
};

}  // namespace transfer
