// The pre-load of the next update as the window runs it: started once the update
// has ended with Start on show, on a worker thread, keeping to the download speed
// limit or, without one, to half the speed the update measured. Its line stands in
// the status line while it runs ("Pre-loading the next update: 120 / 800 MB") and
// the text it replaced comes back when it ends. The menu pauses and resumes it;
// Start, Close and a repair stop it, and the next start goes on where it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "update/preloadrun.h"

class PreloadControl {
  public:
    enum class State { kNone, kRunning, kPaused };

    // UI thread, each of them.
    // Starts it, unless one runs or is paused.
    void Start();
    // Stops it with its line kept as paused, to go on with Resume.
    void Pause();
    void Resume();
    // Stops it for good in this window (Start, Close); returns at once.
    void Stop();
    // Stops it and waits (the UI thread's events flowing) until its thread has
    // ended, at most `timeoutMs`; true when it has.
    bool StopAndWait(int timeoutMs);

    State state() const;
    // Whether its thread runs now.
    bool Running() const { return running_.load(); }

  private:
    void Run(update::PreloadRequest request);
    void Show(const std::string& line);

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> stoppedForGood_{false};
    mutable std::mutex lock_;
    std::string replaced_;  // the status text before its first line
    std::string shown_;     // its last line, while it stands
    uint64_t done_ = 0;
    uint64_t total_ = 0;
};
