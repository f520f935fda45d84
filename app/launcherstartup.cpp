/*
 * Carries out the start-up steps on the main window, in two halves that share one object. Begin
 * runs the first half on the calling thread and, if that says go on, starts RunSecondHalf on
 * thread_; Retry repeats only the second half. Steps of the second half reach the widgets through
 * RunOnUiThread. finished_ and result_ are atomics that tell the UI thread when and how a run
 * ended, and finished_ is set last.
 */
#include "app/launcherstartup.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QProgressBar>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/orvupgradedlg.h"
#include "app/skin.h"
#include "app/webbrowser2.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "platform/textcodec.h"
#include "transfer/launchersettings.h"
#include "update/launcherstate.h"
#include "update/noticelayout.h"
#include "update/patchworker.h"
#include "update/quickcheck.h"

std::unique_ptr<WindowStartup> CORVUpgradeDlg::MakeStartup(CORVUpgradeDlg& dialog) {
    return std::make_unique<LauncherStartup>(dialog);
}

LauncherStartup::LauncherStartup(CORVUpgradeDlg& dialog) : d_(dialog) {}

LauncherStartup::~LauncherStartup() {
    if (!thread_.joinable())
        return;
    // Joining straight away could deadlock: the second half may be waiting for a call on this
    // thread, so events are processed until it reports its end.
    while (!finished_.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    thread_.join();
}

StartupResult LauncherStartup::Begin() {
    const StartupResult begun = BeginStartup(*this);
    if (begun != StartupResult::kContinue) {
        result_ = begun;
        // No second half follows, so the sequence is marked finished here.
        finished_ = true;
        return begun;
    }
    d_.SetOutcome("checking for updates");
    thread_ = std::thread([this] { RunSecondHalf(); });
    return begun;
}

bool LauncherStartup::Retry() {
    if (!finished_.load() || dlg::RunningWorkers() != 0)
        return false;
    // A std::thread stays joinable after its function has returned, and assigning to a joinable
    // one ends the program, so the old thread is joined first.
    if (thread_.joinable())
        thread_.join();
    // Cleared before the new thread starts; done afterwards, it could wipe out the end that a
    // quick run had already reported.
    finished_ = false;
    result_ = StartupResult::kContinue;
    d_.SetOutcome("checking for updates");
    thread_ = std::thread([this] { RunSecondHalf(); });
    return true;
}

void LauncherStartup::RunSecondHalf() {
    const StartupResult result = FinishStartup(*this, d_.m_upgrade, &d_, &d_);
    dlg::RunOnUiThread(&d_, [this, result] {
        switch (result) {
            case StartupResult::kUpdateCheckFailed:
                d_.SetOutcome("update check failed");
                // The skin is drawn for the notice layout; the template's places
                // leave the bars and buttons below its frame.
                if (!d_.IsEnded()) {
                    LayOutForNotice(&d_);
                    d_.ShowRetry();
                }
                break;
            case StartupResult::kBusy:
                d_.SetOutcome("another run holds the installation");
                break;
            default:
                break;
        }
    });
    // Set only after the window work above, and the result before the flag, so whoever sees
    // Finished() also reads this run's result.
    result_ = result;
    finished_ = true;
}

void LauncherStartup::PrepareWindow() {
    if (g_hbmStart)
        d_.m_btnStart->SetImage(*g_hbmStart);
    if (g_hbmConfig)
        d_.m_btnConfig->SetImage(*g_hbmConfig);
    if (auto* close = d_.Item<dlg::ImageButton>(kIdClose); close && g_hbmClose)
        close->SetImage(*g_hbmClose);
    d_.setWindowIcon(d_.m_hIcon);

    char dir[kTextSize];
    GetInstallDir(dir);
    char page[kTextSize + 16];
    // The longest directory still fits: "/Launcher.hat" and the closing null take 14 of the 16
    // extra bytes.
    std::snprintf(page, sizeof page, "%s/Launcher.hat", dir);
    d_.m_browser->Navigate(page);
}

void LauncherStartup::ShowFirstStatus(const char* text) {
    DrawStatusText(text);
}

void LauncherStartup::FillLanguageList() {
    d_.FillLanguageCombo();
}

void LauncherStartup::StartTimer() {
    dlg::SetProgressRange(d_.m_progTotal, 0, 100);
    dlg::SetProgressPos(d_.m_progTotal, 0);
    dlg::SetProgressRange(d_.m_progFile, 0, 32);
    dlg::SetProgressPos(d_.m_progFile, 0);
    d_.UpdateData(false);
    d_.startTimer(1000);
    // In the installation directory now: the player's download speed cap.
    transfer::ApplyLauncherSettings();
}

bool LauncherStartup::CheckRunningGame() {
    if (d_.RunningGameCheck())
        return true;
    d_.SetOutcome("a game or another launcher is running");
    return false;
}

void LauncherStartup::SetTitle() {
    d_.setWindowTitle(QString::fromStdString(platform::ToDisplayUtf8(GameConfig.szCaption)));
    // Another launcher looks for this one by that title from now on: the X window
    // must exist, also before it is first shown.
    d_.winId();
}

void LauncherStartup::Wait(int ms) {
    CORVUpgradeDlg::s_sleep(ms);
}

void LauncherStartup::SelectServer(int index) {
    dlg::RunOnUiThread(&d_, [this, index] { d_.m_cbServer->setCurrentIndex(index); });
}

void LauncherStartup::ShowNotice(const char* url) {
    const std::string address = url;
    // The address is captured by reference, which relies on RunOnUiThread returning only after the
    // call has run.
    dlg::RunOnUiThread(&d_, [this, &address] { d_.m_browser->Navigate(address.c_str()); });
}

void LauncherStartup::StartWorker(const update::RunSet&, std::function<void()> run) {
    // The check for a closed window and the start of the worker happen in one call on the UI
    // thread, so a close handled there cannot come between them.
    dlg::RunOnUiThread(&d_, [this, &run] {
        // Closed while the manifest came: nothing more may start (dropping `run`
        // lets the installation go).
        if (d_.IsEnded()) {
            g_bPatchActive = 0;
            return;
        }
        d_.SetOutcome("updating");
        dlg::BeginWorkerThread(std::move(run));
    });
}
