// The main window's steps of the start-up sequence. The first half runs on the UI
// thread before the window is shown; the second (the pause and the manifest fetch,
// which may take a minute against a server that does not answer) runs on a thread
// of its own while the window is on show and answers the player. Its steps that
// touch the window bring themselves to the UI thread.
#pragma once

#include <atomic>
#include <thread>

#include "app/orvupgradedlg.h"
#include "update/startup.h"

class LauncherStartup final : public StartupFrontEnd, public WindowStartup {
  public:
    explicit LauncherStartup(CORVUpgradeDlg& dialog);
    // Waits for the second half, keeping the UI thread's events flowing: it may be
    // waiting for that thread.
    ~LauncherStartup() override;
    LauncherStartup(const LauncherStartup&) = delete;
    LauncherStartup& operator=(const LauncherStartup&) = delete;

    // Runs the first half; when it says go on, starts the second half on its own
    // thread and returns kContinue at once.
    StartupResult Begin() override;
    // Whether the sequence has come to its end (the second half has returned, or
    // the first half stopped it), and how it ended.
    bool Finished() const override { return finished_.load(); }
    bool Retry() override;
    StartupResult Result() const { return result_.load(); }

    void PrepareWindow() override;
    void ShowFirstStatus(const char* text) override;
    void FillLanguageList() override;
    void StartTimer() override;
    bool CheckRunningGame() override;
    void SetTitle() override;
    void Wait(int ms) override;
    void SelectServer(int index) override;
    void ShowNotice(const char* url) override;
    void StartWorker(const update::RunSet& set, std::function<void()> run) override;

  private:
    void RunSecondHalf();

    CORVUpgradeDlg& d_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<StartupResult> result_{StartupResult::kContinue};
};
