// Helpers shared by the tests: a scratch installation directory, a recorder for
// message boxes, a forked second process, and a guard against opens that hang.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgbox.h"

namespace testing_support {

// A fresh directory under $TMPDIR that stands in for the installation directory
// (and is made current) for the object's lifetime; removed afterwards.
class ScratchInstallDir {
  public:
    ScratchInstallDir();
    ~ScratchInstallDir();
    ScratchInstallDir(const ScratchInstallDir&) = delete;
    ScratchInstallDir& operator=(const ScratchInstallDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;  // "" if missing
    bool Exists(const std::string& name) const;
    // Names of the directory's entries, sorted.
    std::vector<std::string> List() const;

  private:
    std::string path_;
    std::string old_cwd_;
};

struct RecordedBox {
    std::string text;
    std::string title;
    unsigned flags;
};

// Replaces the message box handler for its lifetime; every box is recorded and
// answered from `answers` in turn (then with the box's first button).
class MessageBoxRecorder {
  public:
    explicit MessageBoxRecorder(std::vector<int> answers = {});
    ~MessageBoxRecorder();
    const std::vector<RecordedBox>& boxes() const { return boxes_; }

  private:
    std::mutex mutex_;  // boxes may come from a worker thread
    std::vector<RecordedBox> boxes_;
    std::vector<int> answers_;
    size_t next_ = 0;
    platform::MessageBoxFn previous_;
};

// Sets (or with nullptr unsets) an environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

  private:
    std::string name_;
    bool had_;
    std::string old_;
};

// A forked copy of the test process, a second "run" beside this one. It runs
// `body` and ends with its result, without the test framework's exit handlers.
// The two sides hand each other turns through pipes.
class ForkedChild {
  public:
    explicit ForkedChild(std::function<int(ForkedChild&)> body);
    ~ForkedChild();  // kills and reaps a child that still runs
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return pid_; }
    // Tells the other side that a step is done; Await waits for the other side's
    // word, false after `timeout` or when the other side has ended.
    void Tell();
    bool Await(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Whether the child is still running (it is not reaped here).
    bool Running() const;
    // The child's exit code, or 128 + the signal that ended it (-1 if it cannot be
    // told).
    int Wait();
    void Kill(int signal);

  private:
    pid_t pid_ = -1;
    bool inChild_ = false;
    bool reaped_ = false;
    int status_ = 0;
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
};

// Opening a FIFO for reading waits for a writer. Code that must never do so is
// run under this guard: if the test is still running after `after`, it opens the
// FIFOs as a writer again and again, so that a hung open returns and the test ends
// (and fails on fired()) instead of hanging the whole suite.
class FifoWatchdog {
  public:
    explicit FifoWatchdog(std::vector<std::string> fifos,
                          std::chrono::milliseconds after = std::chrono::seconds(10));
    ~FifoWatchdog();
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;
    bool fired() const { return fired_; }

  private:
    std::vector<std::string> fifos_;
    std::mutex mu_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

}  // namespace testing_support
