// The launcher's main window: its steps of the start-up sequence, the notice
// layout, the worker's calls, dragging, the timer and the buttons' handlers.
#pragma once

#include <sys/types.h>

#include <QIcon>
#include <QPoint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/dialogframework.h"
#include "app/imagebutton.h"
#include "app/launcherdlgptr.h"
#include "app/launchermenu.h"
#include "app/preloadcontrol.h"
#include "update/noticelayout.h"
#include "update/patchwindow.h"
#include "update/upgrade.h"

class QComboBox;
class QProgressBar;
class CWebBrowser2;
enum class StartupResult;

// The window's start-up sequence as the window holds it: begun in OnInitDialog, its
// second half on a thread of its own (app/launcherstartup.h).
class WindowStartup {
  public:
    virtual ~WindowStartup() = default;
    // Runs the first half; when it says go on, starts the second half and returns
    // at once.
    virtual StartupResult Begin() = 0;
    // Whether the sequence has come to its end.
    virtual bool Finished() const = 0;
    // Runs the second half again (the whole check), once the sequence has ended and
    // no run is on; false when it cannot start now.
    virtual bool Retry() = 0;
};
class StatusLine;

class CORVUpgradeDlg : public dlg::CDialog,
                       public INoticeLayout,
                       public IPatchWindow,
                       public launchermenu::MenuHost {
    Q_OBJECT
  public:
    explicit CORVUpgradeDlg(QWidget* parent = nullptr);
    ~CORVUpgradeDlg() override;

    // IPatchWindow: each call runs on the UI thread and returns when it has run.
    const CUpgrade& Upgrade() const override { return m_upgrade; }
    void SetProgressRange(int id, int lowest, int highest) override;
    void SetProgressPos(int id, int pos) override;
    void UpdateControl(int id) override;
    void ShowControl(int id, int command) override;
    int MessageBox(const std::string& text, const std::string& title, unsigned flags) override;
    void EndDialog(int result) override;
    void RunEnded() override;

    // INoticeLayout: called by CheckForUpdates, which runs away from the UI thread;
    // each call runs on the UI thread and returns when it has run.
    void SetWindowPos(int id, int x, int y, int cx, int cy, unsigned flags) override;
    void RemoveBrowserBorder() override;
    void MoveBrowser(int x, int y, int cx, int cy) override;

    // launchermenu::MenuHost.
    QWidget& MenuWindow() override { return *this; }
    bool RepairCanStart() const override;
    void StartRepair() override;
    PreloadEntry PreloadMenuEntry() const override;
    void PauseOrResumePreload() override;

    // The pre-load of the next update, once the update has ended.
    PreloadControl& Preload() { return *preload_; }

    // Handlers.
    void OnStart();
    void OnConfig();
    void OnSelchangeLanguage();
    void OnCancel() override;
    void OnClose() override;
    void OnTimer();
    // After a failed check or run: a Retry button where Start stands, which runs the
    // whole check again. UI thread; nothing when Start is on show or the window ends.
    void ShowRetry();
    void OnRetry();
    const dlg::ImageButton* RetryButton() const { return retry_; }

    void FillLanguageCombo();
    // The end of the running-game check: false when the launcher must end.
    bool RunningGameCheck();

    CWebBrowser2* Browser() const { return m_browser; }

    // The start-up sequence; null before OnInitDialog.
    const WindowStartup* Startup() const { return startup_.get(); }

    // What the run came to, for the log's last line ("updating", "game started",
    // ...). Any thread.
    void SetOutcome(std::string outcome);
    std::string Outcome() const;
    // The game started by Start, or 0.
    pid_t GamePid() const { return gamePid_; }

    // Members bound to the controls by the data exchange.
    QComboBox* m_cbServer = nullptr;
    dlg::ImageButton* m_btnConfig = nullptr;
    dlg::ImageButton* m_btnStart = nullptr;
    QProgressBar* m_progTotal = nullptr;
    QProgressBar* m_progFile = nullptr;
    CWebBrowser2* m_browser = nullptr;
    std::string m_strServer;
    QComboBox* m_cbLanguage = nullptr;
    dlg::ImageButton* m_btnLanguage = nullptr;
    QIcon m_hIcon;
    CUpgrade m_upgrade;

    // Pauses of the start-up sequence (1000 ms settle, 300 ms between requests to
    // close the game); tests replace it.
    static std::function<void(int ms)> s_sleep;
    // Opens the configuration dialog for the Config button; the launcher's main()
    // sets it (the window does not depend on the configuration dialog).
    static std::function<void(CORVUpgradeDlg&)> s_openConfigDialog;
    // Starts verify and repair from the menu; the launcher's main() sets it. While
    // it is unset the menu's entry is greyed.
    static std::function<void(CORVUpgradeDlg&)> s_verifyAndRepair;

  protected:
    int OnCreate() override;
    bool OnInitDialog() override;
    void DoDataExchange(dlg::DataExchange& dx) override;
    QWidget* CreateCustomControl(const dlg::ControlTemplate& c) override;

    void timerEvent(QTimerEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    // The launcher's menu: a right-click, or the keyboard's menu key.
    void contextMenuEvent(QContextMenuEvent*) override;

  private:
    void Place(QWidget* w, int x, int y, int cx, int cy, unsigned flags);
    void PlaceOnUiThread(int id, int x, int y, int cx, int cy, unsigned flags);

    // Made where the sequence's steps live (launcherstartup.cpp), so that this
    // window and its steps do not include each other.
    static std::unique_ptr<WindowStartup> MakeStartup(CORVUpgradeDlg& dialog);
    std::unique_ptr<WindowStartup> startup_;
    std::unique_ptr<PreloadControl> preload_;
    mutable std::mutex outcomeLock_;
    std::string outcome_ = "starting";
    pid_t gamePid_ = 0;
    StatusLine* statusLine_ = nullptr;
    launchermenu::MenuMark* menuMark_ = nullptr;
    dlg::ImageButton* retry_ = nullptr;
    QPoint pressPoint_;
    bool dragging_ = false;
};
