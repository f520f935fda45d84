// The start-up sequence of an update run, shared by the launcher's window and
// orv-patch: load the configuration, prepare the front end, make sure neither the
// game nor another launcher runs, fetch the manifest and start the patch worker.
//
// The sequence owns the order of the steps; a front end supplies its own steps
// (pictures, status text, timer, title, ...) through StartupFrontEnd and is called
// back in exactly the order listed there. It comes in two halves so that the
// second (the pause and the manifest fetch) can later run away from the UI thread;
// a front end that does so must bring its calls back to that thread itself.
//
// The second half holds the installation lock from before the manifest check
// (which writes Config.bin) until the worker's run has ended.
#pragma once

#include <functional>

#include "platform/error.h"
#include "platform/installlock.h"
#include "update/runset.h"

class CUpgrade;
class INoticeLayout;
class IPatchWindow;

// How the sequence ended.
enum class StartupResult {
    kContinue,           // BeginStartup only: go on with FinishStartup
    kConfigUnreadable,   // the configuration could be neither read nor made; the box was
                         // shown, the front end ends (the window with result 0)
    kEnded,              // the running-game check ended the launcher
    kUpdateCheckFailed,  // the manifest check failed and told the user; no worker runs
    kWorkerStarted,      // the worker has been started (orv-patch: it has run)
    kBusy,               // another run holds the installation; the box named it and the
                         // front end was ended through the window; nothing was changed
    kNoGameFiles,        // BeginStartup only: the installation directory holds none of the
                         // game's files; the box said where it looked, nothing was read
                         // or written there, the front end ends (the window with result 0)
};

// The box of kBusy, above the line that names the other run.
constexpr char kBusyText[] = "Another update of this game is running.";

// The box of kNoGameFiles, above the line that names the directory.
constexpr char kNoGameFilesText[] = "The game's files are not here.";

// Whether the installation directory holds the game: Settings.txt or ORV.EXE, in
// any case. A directory that holds neither is no installation: a run there would
// make Config.bin and then report the built-in server's failure, not the wrong
// folder. One that cannot be read is left to the configuration's own check. Why
// not, naming the directory's full path.
platform::Status CheckGameDirectory();

// The pause before the manifest is fetched.
constexpr int kStartupSettleMs = 1000;

class StartupFrontEnd {
  public:
    virtual ~StartupFrontEnd() = default;

    // In the order the sequence calls them; each does nothing by default.

    // After the configuration is loaded and the x10 rule applied: the buttons'
    // pictures, the window icon and the local page.
    virtual void PrepareWindow() {}
    // Draws the first status text, in the installation directory.
    virtual void ShowFirstStatus(const char* /*text*/) {}
    // Fills the language list; called only when more than one language is offered.
    virtual void FillLanguageList() {}
    // Progress bars to their start, the data exchange and the one-second timer.
    virtual void StartTimer() {}
    // False when the launcher must end because a game or another launcher runs (the
    // front end has told the user and ended itself).
    virtual bool CheckRunningGame() { return true; }
    // The window title: set only after the check, which must not find this window.
    virtual void SetTitle() {}
    // Waits `ms` milliseconds.
    virtual void Wait(int /*ms*/) {}
    // Selects `index` in the server list.
    virtual void SelectServer(int /*index*/) {}
    // The manifest named a notice page.
    virtual void ShowNotice(const char* /*url*/) {}
    // Runs the update that follows the manifest check: `run` checks the installed
    // files, runs PatchWorker (update::RunUpdate) and lets the installation lock go
    // when it returns. g_bPatchActive is already set; `set` is what the run works
    // with. By default `run` runs on the calling thread; a front end with a worker
    // thread of its own runs it there.
    virtual void StartWorker(const update::RunSet& set, std::function<void()> run);
};

// The first half, on the UI thread: checks that the installation directory holds
// the game, loads the configuration, applies the x10 rule, prepares the front end,
// checks for a running game, sets the title and enters the installation directory.
// kContinue, kNoGameFiles, kConfigUnreadable or kEnded.
StartupResult BeginStartup(StartupFrontEnd& frontEnd);

// The second half: the pause, the server choice, the installation lock, the
// manifest check into `upgrade` (laying out through `layout`, ending through
// `window` when the installation is too old or another run holds it; either may be
// null), the notice page and the worker. kUpdateCheckFailed, kBusy or
// kWorkerStarted. It touches no widget itself: a front end may run it on a thread
// of its own, as long as its steps bring themselves to the UI thread.
StartupResult FinishStartup(StartupFrontEnd& frontEnd, CUpgrade& upgrade, INoticeLayout* layout,
                            IPatchWindow* window);

// Both halves in a row.
StartupResult RunStartup(StartupFrontEnd& frontEnd, CUpgrade& upgrade, INoticeLayout* layout,
                         IPatchWindow* window);
