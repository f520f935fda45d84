/*
 * Runs the main launcher window: it lays out the controls, starts the start-up sequence and
 * answers the player and the patch worker. OnInitDialog creates the sequence and begins it; from
 * then on worker calls change widgets through RunOnUiThread, while a timer fetches the status
 * text. A visible Start button is the sign that the run succeeded: RunEnded then starts the
 * pre-load, and otherwise Retry takes Start's place. The outcome text is shared between threads
 * under its own lock. Start, cancel and close each stop the pre-load before the window ends.
 */
#include "app/orvupgradedlg.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/gamelaunch.h"
#include "app/launchermenu.h"
#include "app/placement.h"
#include "app/scaledpicture.h"
#include "app/skin.h"
#include "app/webbrowser2.h"
#include "app/windowsearch.h"
#include "app/workerthreads.h"
#include "config/gameconfig.h"
#include "config/language.h"
#include "platform/fs.h"
#include "platform/msgbox.h"
#include "platform/textcodec.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"
#include "update/startup.h"

CORVUpgradeDlg* g_pLauncherDlg = nullptr;

// Replaceable, since both the wait for a running game and the start-up pause go through it.
std::function<void(int)> CORVUpgradeDlg::s_sleep = [](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
};
// Both hooks are empty until they are installed from outside; without them the Config button does
// nothing and repair cannot start.
std::function<void(CORVUpgradeDlg&)> CORVUpgradeDlg::s_openConfigDialog;
std::function<void(CORVUpgradeDlg&)> CORVUpgradeDlg::s_verifyAndRepair;

bool CORVUpgradeDlg::RepairCanStart() const {
    if (!s_verifyAndRepair || IsEnded())
        return false;
    // Never beside an update or another repair: both write the installation. A
    // pre-load gives way to it.
    const int others = dlg::RunningWorkers() - (preload_->Running() ? 1 : 0);
    // RunningWorkers counts the pre-load too, so it is taken off: a pre-load alone gives 1 - 1 = 0
    // and repair may start, while an update beside it gives 2 - 1 = 1 and it may not.
    return startup_ && startup_->Finished() && others == 0;
}

// Call it only when RepairCanStart() holds, since the hook is not tested here. If the pre-load has
// not stopped within five seconds, the repair is not started.
void CORVUpgradeDlg::StartRepair() {
    // Its downloads use the kept parts the pre-load writes.
    if (preload_->Running() && !preload_->StopAndWait(5000))
        return;
    s_verifyAndRepair(*this);
}

launchermenu::MenuHost::PreloadEntry CORVUpgradeDlg::PreloadMenuEntry() const {
    switch (preload_->state()) {
        case PreloadControl::State::kRunning:
            return PreloadEntry::kPause;
        case PreloadControl::State::kPaused:
            return PreloadEntry::kResume;
        case PreloadControl::State::kNone:
            break;
    }
    return PreloadEntry::kNone;
}

void CORVUpgradeDlg::PauseOrResumePreload() {
    // The state is read again at the click, because it may have changed since the menu was built;
    // whatever is not paused by then gets Pause.
    if (preload_->state() == PreloadControl::State::kPaused)
        preload_->Resume();
    else
        preload_->Pause();
}

namespace {

using dlg::ControlKind;

// The game's window title: "Orvandel" and exactly ten spaces.
constexpr char kGameWindowTitle[] = "Orvandel          ";

constexpr unsigned kBoxFlags = platform::kMbSystemModal | platform::kMbOk;

// The main window's layout, in dialog units. Earlier controls lie above later ones.
const dlg::ControlTemplate kControls[] = {
    {kIdBrowser, ControlKind::kCustom, "", 21, 46, 242, 117, dlg::kVisible | dlg::kTabStop},
    {kIdProgTotal, ControlKind::kProgressBar, "Progress1", 79, 245, 116, 6, dlg::kVisible},
    {kIdStart, ControlKind::kImageButton, "Start", 10, 239, 66, 30, dlg::kTabStop},
    {kIdConfig, ControlKind::kImageButton, "Config", 204, 258, 47, 17, dlg::kTabStop},
    {kIdClose, ControlKind::kImageButton, "Close", 257, 258, 47, 17, dlg::kVisible | dlg::kTabStop},
    {kIdServer, ControlKind::kDropList, "", 259, 241, 42, 44, dlg::kTabStop},
    {kIdProgFile, ControlKind::kProgressBar, "Progress1", 79, 253, 113, 7, dlg::kVisible},
    {-1, ControlKind::kPicture, kBackgroundImage, 0, 0, 307, 234, dlg::kVisible},
    {kIdLanguageCombo, ControlKind::kDropList, "", 111, 262, 90, 600, dlg::kTabStop},
    {kIdLanguageButton, ControlKind::kImageButton, "Language", 74, 258, 47, 17, dlg::kTabStop},
};

const dlg::DialogTemplate kTemplate = {307, 275, nullptr, true, kControls};

// Connects a control's notification to its handler. The server list has no row, because its index
// is read when the player presses Start or cancels.
const dlg::Handler<CORVUpgradeDlg> kHandlers[] = {
    {kIdConfig, dlg::Notify::kClicked, &CORVUpgradeDlg::OnConfig},
    {kIdStart, dlg::Notify::kClicked, &CORVUpgradeDlg::OnStart},
    {kIdLanguageCombo, dlg::Notify::kSelChange, &CORVUpgradeDlg::OnSelchangeLanguage},
};

// Dark stone and gold, matching the artwork.
const char kStyleSheet[] = R"(
QProgressBar {
    background: #0b0907;
    border: 1px solid #4a3a22;
    border-radius: 2px;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #fff1b8, stop:0.45 #d9a93f, stop:1 #7a5418);
    border-radius: 1px;
}
QComboBox {
    background: #15110d;
    color: #f0d890;
    border: 1px solid #8a6a2a;
    border-radius: 3px;
    padding: 2px 6px;
}
QComboBox:hover { border-color: #d9a93f; }
QComboBox:focus { border: 2px solid #fff1b8; padding: 1px 5px; }
QComboBox QAbstractItemView {
    background: #15110d;
    color: #f0d890;
    selection-background-color: #6b4a14;
    border: 1px solid #8a6a2a;
}
)";

}  // namespace

// The pre-load object is made before the body runs, and the methods below use it without a null
// test.
CORVUpgradeDlg::CORVUpgradeDlg(QWidget* parent)
    : dlg::CDialog(kTemplate, parent), preload_(std::make_unique<PreloadControl>()) {
    m_hIcon = dlg::LoadIcon(QString::fromLatin1(kWindowIcon));
    SetHandlerTable(kHandlers);
    setStyleSheet(QString::fromLatin1(kStyleSheet));
    // The web view swallows the keys it is given, Escape among them; as a window
    // shortcut, Escape closes the launcher wherever the focus is.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Takes the same route as a click on the close corner, so both end in the same command.
    connect(escape, &QShortcut::activated, this, [this] { SendCommand(dlg::kIdCancel); });
}

// Released here, not left to member destruction, because calls from the second half may still
// arrive during the wait and need the window and its members whole.
CORVUpgradeDlg::~CORVUpgradeDlg() {
    // The second half of the start-up holds this window until it returns.
    startup_.reset();
}

QWidget* CORVUpgradeDlg::CreateCustomControl(const dlg::ControlTemplate& c) {
    if (c.id == kIdBrowser)
        return new CWebBrowser2(this);
    return nullptr;
}

// Adds what the template does not contain: the status line, Retry and the menu mark. The status
// line covers the whole window, so the mark is raised after it to stay on top.
int CORVUpgradeDlg::OnCreate() {
    LoadSkin();
    statusLine_ = new StatusLine(this);
    statusLine_->setGeometry(rect());
    statusLine_->raise();
    statusLine_->show();
    retry_ = new dlg::ImageButton(this);
    retry_->setText("Retry");
    retry_->hide();
    connect(retry_, &QAbstractButton::clicked, this, [this] { OnRetry(); });
    menuMark_ = new launchermenu::MenuMark(*this);
    menuMark_->raise();
    menuMark_->show();
    // Centred on the screen it opens on, within the part its panels leave free.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(PlaceInWorkArea(size(), screen->availableGeometry()));
    return 0;
}

// Ties control ids to the members that the handlers and the start-up steps use. A control without
// a line here has to be looked up by its id, as the start-up does for Close.
void CORVUpgradeDlg::DoDataExchange(dlg::DataExchange& dx) {
    dx.Control(kIdServer, m_cbServer);
    dx.Control(kIdConfig, m_btnConfig);
    dx.Control(kIdStart, m_btnStart);
    dx.Control(kIdProgTotal, m_progTotal);
    dx.Control(kIdProgFile, m_progFile);
    dx.Control(kIdBrowser, m_browser);
    dx.ComboText(kIdServer, m_strServer);
    dx.Control(kIdLanguageCombo, m_cbLanguage);
    dx.Control(kIdLanguageButton, m_btnLanguage);
}

bool CORVUpgradeDlg::OnInitDialog() {
    dlg::CDialog::OnInitDialog();
    g_pLauncherDlg = this;
    startup_ = MakeStartup(*this);
    const StartupResult begun = startup_->Begin();
    // These two results leave nothing to show, so the dialog ends at once; the outcome is set
    // first because EndDialog builds its own text around it.
    if (begun == StartupResult::kConfigUnreadable || begun == StartupResult::kNoGameFiles) {
        SetOutcome(begun == StartupResult::kNoGameFiles ? "the game's files are not here"
                                                        : "configuration unreadable");
        EndDialog(0);
    }
    return true;
}

// May be called from a worker. If Start is visible, ShowRetry returns without doing anything, so a
// run leads either to the pre-load or to the Retry button, not to both.
void CORVUpgradeDlg::RunEnded() {
    dlg::RunOnUiThread(this, [this] {
        // Up to date: the next update may come ahead of its release.
        if (!IsEnded() && m_btnStart && m_btnStart->isVisible())
            preload_->Start();
        ShowRetry();
    });
}

void CORVUpgradeDlg::ShowRetry() {
    if (IsEnded() || !retry_ || (m_btnStart && m_btnStart->isVisible()))
        return;
    // Where Start stands: the place the player looks for what to do next.
    if (m_btnStart)
        retry_->setGeometry(m_btnStart->geometry());
    // Raised because the status line lies over the whole window, Start's place included.
    retry_->raise();
    retry_->show();
}

void CORVUpgradeDlg::OnRetry() {
    // Retry() refuses while the second half or a worker still runs. The button is hidden only
    // after it has accepted, so a refused click can be repeated.
    if (!startup_ || !startup_->Retry())
        return;  // the last run is still letting go; the button stays
    retry_->hide();
    SetStatusText("");
}

// Called from the UI thread and, through ShowControl, from the patch worker, hence the lock.
void CORVUpgradeDlg::SetOutcome(std::string outcome) {
    std::lock_guard lock(outcomeLock_);
    outcome_ = std::move(outcome);
}

// Returns a copy made under the lock, so the caller's text cannot change while it is being read.
std::string CORVUpgradeDlg::Outcome() const {
    std::lock_guard lock(outcomeLock_);
    return outcome_;
}

// Returns true once neither a game nor another launcher is found. Otherwise it asks once, then
// closes the game and waits 300 ms, up to four times, which makes about 1.2 seconds before it
// gives up. Every false return has already posted the quit.
bool CORVUpgradeDlg::RunningGameCheck() {
    for (int attempts = 4;;) {
        const unsigned long game = x11win::FindTopLevelWindow(kGameWindowTitle);
        // Looked for only when no game is found, so a game is dealt with first even if a launcher
        // runs beside it.
        const unsigned long launcher = game ? 0 : x11win::FindTopLevelWindow(GameConfig.szCaption);
        if (!game && !launcher)
            return true;
        // The count is 4 only on the first pass, so the question comes once and a yes also covers
        // the later attempts.
        if (attempts == 4 &&
            platform::MessageBox("ODL is running already. Will you quit ODL?", GameConfig.szCaption,
                                 platform::kMbSystemModal | platform::kMbYesNo) ==
                platform::kIdNo) {
            OnOK();
            PostQuit(1);
            return false;
        }
        if (!game) {
            // Only another launcher: that one carries on, this one ends.
            PostQuit(1);
            return false;
        }
        x11win::CloseTopLevelWindow(game);
        s_sleep(300);
        if (--attempts <= 0) {
            platform::MessageBox("Fail to quit ODL. quit ODL before run this program.",
                                 GameConfig.szCaption, kBoxFlags);
            PostQuit(1);
            return false;
        }
    }
}

// ---------------------------------------------------------------------------------
// Handlers

void CORVUpgradeDlg::OnCancel() {
    // Closed: the pre-load keeps what it has and goes on at the next start.
    preload_->Stop();
    // Without a server list the index is -1, meaning no selection.
    GameConfig.nServerIndex = m_cbServer ? m_cbServer->currentIndex() : -1;
    // An outcome already settled by another ending is kept. While an update runs, the text becomes
    // "closed by the player (updating)".
    if (!IsEnded())
        SetOutcome("closed by the player (" + Outcome() + ")");
    dlg::CDialog::OnCancel();
}

void CORVUpgradeDlg::OnClose() {
    // The same flag that EndProcess clears to tell a running patch worker to stop.
    g_bPatchActive = 0;
    preload_->Stop();
    dlg::CDialog::OnClose();
}

void CORVUpgradeDlg::OnStart() {
    // The game comes first: the pre-load lets go of the line at once, and its
    // thread is not waited for.
    preload_->Stop();
    SetStatusText("");
    // The choice is stored and saved before the game is started, so a game that reads the settings
    // at its start finds the current ones.
    GameConfig.nServerIndex = m_cbServer->currentIndex();
    SaveGameConfig();
    CopyServerList();
    // The installation directory is current; the game's name is matched without
    // regard to case like every other file there.
    const std::string game =
        std::string(GameConfig.szInstallDir) + platform::ResolveName("ORV.EXE");
    if (auto started = RunGame(game)) {
        // Kept because the application object watches this process for a moment after the dialog
        // has closed.
        gamePid_ = *started;
        SetOutcome("game started");
    } else {
        SetOutcome("game not started: " + started.error().Message());
        platform::MessageBox(std::string(kGameFailedText) + "\n" + ReasonLine(started.error()),
                             GameConfig.szCaption, kBoxFlags);
    }
    // The launcher closes in both cases; after a failure the player has already seen the reason in
    // the box.
    OnOK();
    PostQuit(1);
}

void CORVUpgradeDlg::OnConfig() {
    if (s_openConfigDialog)
        s_openConfigDialog(*this);
}

void CORVUpgradeDlg::FillLanguageCombo() {
    const LanguageList list = BuildLanguageList();
    // An empty list leaves the combo box as it was.
    if (list.items.empty())
        return;
    m_cbLanguage->clear();
    for (const auto& name : list.items)
        m_cbLanguage->addItem(QString::fromUtf8(name.c_str()));
    m_cbLanguage->setCurrentIndex(list.selected);
}

void CORVUpgradeDlg::OnSelchangeLanguage() {
    SelectLanguageByIndex(m_cbLanguage->currentIndex());
}

// The timer's id is not looked at: every timer started on this window ends in OnTimer, so a second
// one would need telling apart here.
void CORVUpgradeDlg::timerEvent(QTimerEvent*) {
    OnTimer();
}

// Runs once a second after the start-up has set the timer. It fetches the current status text, so
// whoever sets that text need not touch the window.
void CORVUpgradeDlg::OnTimer() {
    char text[kStatusTextSize];
    GetStatusText(text, sizeof text);
    DrawStatusText(text);
    UpdateData(false);
    // Without this return, showNormal() would bring an ended window back on screen.
    if (IsEnded())
        return;
    showNormal();
    // A message box that waits for the player must stay above the window shown
    // here, also where no window manager keeps it on top.
    if (QWidget* box = QApplication::activeModalWidget(); box && box != this)
        box->raise();
}

// ---------------------------------------------------------------------------------
// Dragging and the close hot-spot

void CORVUpgradeDlg::mousePressEvent(QMouseEvent* e) {
    pressPoint_ = e->position().toPoint();
    dragging_ = false;
    // Only a plain left press, with no other button or modifier key, sets the anchor; an x of -1
    // marks that there is nothing to drag from.
    if (e->button() == Qt::LeftButton && e->buttons() == Qt::LeftButton &&
        e->modifiers() == Qt::NoModifier)
        g_ptDragAnchor = pressPoint_;
    else
        g_ptDragAnchor.setX(-1);
}

void CORVUpgradeDlg::mouseMoveEvent(QMouseEvent* e) {
    const QPoint point = e->position().toPoint();
    const bool onlyLeft = e->buttons() == Qt::LeftButton && e->modifiers() == Qt::NoModifier;
    // The distance counts only until the drag begins. Positions are relative to the window, which
    // follows the pointer, so they stay close to the press point; without dragging_ the drag would
    // stall after its first step.
    const bool dragDetected = onlyLeft && (dragging_ || (point - pressPoint_).manhattanLength() >=
                                                            QApplication::startDragDistance());
    if (dragDetected && g_ptDragAnchor.x() != -1) {
        dragging_ = true;
        // The anchor is not changed here: once the window has moved, the pointer is over the
        // anchor again, and the next event gives only the new offset.
        move(pos() + (point - g_ptDragAnchor));
        DrawStatusText(nullptr);
        return;
    }
    // Below the threshold the anchor follows the pointer, so the window does not jump when the
    // drag begins. With a threshold of 10, a press at (100,50) and moves to (104,53) and (107,55)
    // shift it by (3,2), not (7,5).
    if (onlyLeft)
        g_ptDragAnchor = point;
    else
        g_ptDragAnchor.setX(-1);
}

void CORVUpgradeDlg::mouseReleaseEvent(QMouseEvent* e) {
    dragging_ = false;
    if (e->button() != Qt::LeftButton)
        return;
    const QPoint point = e->position().toPoint();
    // The close corner is measured from the skin's width: at 460 it takes x from 445 to 459 and y
    // below 16.
    if (point.x() > g_nSkinWidth - 16 && point.y() < 16)
        SendCommand(dlg::kIdCancel);
}

void CORVUpgradeDlg::contextMenuEvent(QContextMenuEvent* e) {
    launchermenu::PopupMenu(*this, e->globalPos());
    e->accept();
}

// ---------------------------------------------------------------------------------
// Calls from the patch worker

void CORVUpgradeDlg::SetProgressRange(int id, int lowest, int highest) {
    // The arguments are copied into the call, and the control is looked up on the UI thread, not
    // on the worker's.
    dlg::RunOnUiThread(this, [=, this] { dlg::SetProgressRange(GetDlgItem(id), lowest, highest); });
}

void CORVUpgradeDlg::SetProgressPos(int id, int pos) {
    dlg::RunOnUiThread(this, [=, this] { dlg::SetProgressPos(GetDlgItem(id), pos); });
}

void CORVUpgradeDlg::UpdateControl(int id) {
    dlg::RunOnUiThread(this, [=, this] {
        if (QWidget* w = GetDlgItem(id))
            w->repaint();
    });
}

void CORVUpgradeDlg::EndDialog(int result) {
    // Puts the last state inside the new text, for example "ended by the update (updating)", and
    // leaves it alone if the dialog has already ended.
    if (!IsEnded())
        SetOutcome("ended by the update (" + Outcome() + ")");
    dlg::CDialog::EndDialog(result);
}

void CORVUpgradeDlg::ShowControl(int id, int command) {
    // The worker shows Start only when the update has come to its end.
    if (id == kIdStart && command != kSwHide)
        SetOutcome("up to date");
    // Everything except kSwHide shows the control; the other show commands are not told apart.
    dlg::RunOnUiThread(this, [=, this] {
        if (QWidget* w = GetDlgItem(id))
            w->setVisible(command != kSwHide);
    });
}

int CORVUpgradeDlg::MessageBox(const std::string& text, const std::string& title, unsigned flags) {
    return platform::MessageBox(text, title, flags);
}

// ---------------------------------------------------------------------------------
// The notice layout

void CORVUpgradeDlg::Place(QWidget* w, int x, int y, int cx, int cy, unsigned flags) {
    // A drop list is not given the requested height directly: 600 for the language list is far
    // more than the window's own 275, so FitDropList supplies the height to use.
    if (auto* box = qobject_cast<QComboBox*>(w))
        cy = dlg::FitDropList(box, cy);
    if (flags & kSwpNoMove)
        w->resize(cx, cy);
    else
        w->setGeometry(x, y, cx, cy);
    // Raising is the default and the flag turns it off, whereas showing needs a flag of its own; a
    // hidden control stays hidden without it.
    if (!(flags & kSwpNoZOrder))
        w->raise();
    if (flags & kSwpShowWindow)
        w->show();
}

void CORVUpgradeDlg::SetWindowPos(int id, int x, int y, int cx, int cy, unsigned flags) {
    dlg::RunOnUiThread(this, [=, this] { PlaceOnUiThread(id, x, y, cx, cy, flags); });
}

void CORVUpgradeDlg::PlaceOnUiThread(int id, int x, int y, int cx, int cy, unsigned flags) {
    // kIdDialog means the window itself. The status line and the menu mark depend on its size, so
    // they are fitted again whenever it changes.
    if (id == kIdDialog) {
        setFixedSize(cx, cy);
        if (!(flags & kSwpNoMove))
            move(x, y);
        if (statusLine_)
            statusLine_->setGeometry(rect());
        if (menuMark_)
            menuMark_->setGeometry(launchermenu::MenuMark::Place(cx));
        if (flags & kSwpShowWindow)
            show();
    } else if (QWidget* w = GetDlgItem(id)) {
        Place(w, x, y, cx, cy, flags);
    }
    // Place may have raised a control above them, so both are brought back up, the mark last so
    // that it stays above the status line.
    if (statusLine_)
        statusLine_->raise();
    if (menuMark_)
        menuMark_->raise();
}

void CORVUpgradeDlg::RemoveBrowserBorder() {
    dlg::RunOnUiThread(this, [this] { m_browser->SetBorder(false); });
}

void CORVUpgradeDlg::MoveBrowser(int x, int y, int cx, int cy) {
    dlg::RunOnUiThread(this, [=, this] {
        // Sets the geometry directly instead of going through Place, so the browser keeps its
        // position in the stacking order.
        m_browser->setGeometry(x, y, cx, cy);
        m_browser->repaint();
    });
}
