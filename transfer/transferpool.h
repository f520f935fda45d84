// One libcurl multi handle driven by a thread of its own, so that several
// blocking downloads share its connections: over https they multiplex on one
// HTTP/2 connection where the server offers it, otherwise they keep up to
// kMaxConnections HTTP/1.1 connections alive. Callers hand an easy handle over
// and wait; its callbacks then run on the pool's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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
    std::thread thread_;
};

}  // namespace transfer
