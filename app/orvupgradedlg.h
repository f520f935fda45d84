// The launcher's main window: its steps of the start-up sequence, the notice
// layout, the worker's calls, dragging, the timer and the buttons' handlers.
#pragma once

#include <QIcon>
#include <QPoint>
#include <functional>
#include <string>

#include "app/dialogframework.h"
#include "app/imagebutton.h"
#include "app/launcherdlgptr.h"
#include "update/noticelayout.h"
#include "update/patchwindow.h"
#include "update/upgrade.h"

class QComboBox;
class QProgressBar;
class CWebBrowser2;
class StatusLine;

class CORVUpgradeDlg : public dlg::CDialog, public INoticeLayout, public IPatchWindow {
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
    void EndDialog(int result) override { dlg::CDialog::EndDialog(result); }

    // INoticeLayout (UI thread, inside CheckForUpdates).
    void SetWindowPos(int id, int x, int y, int cx, int cy, unsigned flags) override;
    void RemoveBrowserBorder() override;
    void MoveBrowser(int x, int y, int cx, int cy) override;

    // Handlers.
    void OnStart();
    void OnConfig();
    void OnSelchangeLanguage();
    void OnCancel() override;
    void OnClose() override;
    void OnTimer();

    void FillLanguageCombo();
    // The end of the running-game check: false when the launcher must end.
    bool RunningGameCheck();

    CWebBrowser2* Browser() const { return m_browser; }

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

  protected:
    int OnCreate() override;
    bool OnInitDialog() override;
    void DoDataExchange(dlg::DataExchange& dx) override;
    QWidget* CreateCustomControl(const dlg::ControlTemplate& c) override;

    void timerEvent(QTimerEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    class Startup;
    void Place(QWidget* w, int x, int y, int cx, int cy, unsigned flags);

    StatusLine* statusLine_ = nullptr;
    QPoint pressPoint_;
    bool dragging_ = false;
};
