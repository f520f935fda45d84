// One run at a time on an installation. Updaters (the launcher, orv-patch) hold
// the lock for a whole update, and every save of the settings files takes it, so
// that two runs never write one installation at once.
#pragma once

#include <chrono>
#include <string>

#include "platform/error.h"

namespace platform {

// An exclusive flock() on ".orv-launcher.lock" in the installation directory,
// which records its holder (program name and process id) so that a run that has to
// give up can name the one in its way. The kernel releases it when its holder
// ends, killed or not; a holder that lets go removes the file (a killed one leaves
// it for the next run to take over). Re-entrant within a process: a thread that acquires it while
// another thread of the same process holds it gets it at once (the launcher holds
// it for its update, and the update's settings saves take it again). A child made
// by fork() does not share its parent's hold.
class InstallLock {
  public:
    static constexpr char kFileName[] = ".orv-launcher.lock";
    // Long enough for another run to finish a save, short enough that a player
    // who started a second launcher is told soon.
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    // Waits up to `wait` (by default kDefaultWait; see testhooks.h) while another
    // process holds the lock; then fails with Error::Kind::kBusy, naming it.
    static Expected<InstallLock> Acquire(const std::string& program);
    static Expected<InstallLock> Acquire(const std::string& program,
                                         std::chrono::milliseconds wait);

    InstallLock() = default;  // holds nothing
    InstallLock(InstallLock&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    InstallLock& operator=(InstallLock&& other) noexcept;
    ~InstallLock() { Release(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    bool held() const { return !path_.empty(); }
    // Gives this hold up; the lock itself goes once no other hold of the process
    // remains.
    void Release();

    // Whether any thread of this process holds an installation lock now.
    static bool HeldByThisProcess();

    // Whether another process holds the installation lock now: a probe that never
    // waits, and that a run taking the lock meets only for a moment (a shared lock
    // let go at once). False when this process holds it or is taking it.
    static bool HeldElsewhere();

  private:
    explicit InstallLock(std::string path) : path_(std::move(path)) {}

    std::string path_;  // of the lock file; empty when nothing is held
};

// An exclusive flock() on another file of the installation directory, recording its
// holder as the installation lock does: for work that must not run twice at once
// but holds no installation (the pre-load of the next update). Not re-entrant, and
// never counted as the installation lock. Released with the object, or the process.
class SideLock {
  public:
    // Waits up to `wait` while another process holds it; then fails with
    // Error::Kind::kBusy, naming the holder.
    static Expected<SideLock> Acquire(const std::string& fileName, const std::string& program,
                                      std::chrono::milliseconds wait);

    SideLock() = default;  // holds nothing
    SideLock(SideLock&& other) noexcept;
    SideLock& operator=(SideLock&& other) noexcept;
    ~SideLock() { Release(); }
    SideLock(const SideLock&) = delete;
    SideLock& operator=(const SideLock&) = delete;

    bool held() const { return fd_ >= 0; }
    void Release();

  private:
    int fd_ = -1;
    std::string path_;
    bool writable_ = false;
};

}  // namespace platform
