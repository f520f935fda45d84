// Helpers shared by the tests: a scratch installation directory and a recorder
// for message boxes.
#pragma once

#include <mutex>
#include <string>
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

}  // namespace testing_support
