/*
 * Builds a dialog's child widgets from a template, carries values between them and the dialog's
 * members, and runs the window modally. DoModal calls Create, loads the controls through
 * OnInitDialog and then turns a local event loop until ended_ or quit_ is set. Button and combo
 * box signals meet in SendNotify, which searches the handler table before the standard OK and
 * Cancel actions. The end flags are atomic and the wake-up is queued, so another thread may end
 * the run, while loop_ is used on the dialog's own thread alone.
 */
#include "app/dialogframework.h"

#include "app/imagebutton.h"
#include "app/scaledpicture.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <algorithm>

namespace dlg {

// ---------------------------------------------------------------------------------
// Progress bars

void SetProgressRange(QWidget* w, int lowest, int highest) {
    if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        // The position is read first because setRange resets a bar whose value falls outside the
        // new range. A bar at 80 given the range 0 to 50 thus ends at 50 instead of empty.
        const int pos = bar->value();
        bar->setRange(lowest, std::max(lowest, highest));
        SetProgressPos(bar, pos);
    }
}

void SetProgressPos(QWidget* w, int pos) {
    // setValue ignores a value outside the range, so without the clamp a position past the end
    // would leave the bar where it was.
    if (auto* bar = qobject_cast<QProgressBar*>(w))
        bar->setValue(std::clamp(pos, bar->minimum(), bar->maximum()));
}

// ---------------------------------------------------------------------------------
// Drop lists

int FitDropList(QComboBox* box, int height) {
    // One row of the height is set aside for the closed box: with a font height of 16 a row is 20,
    // so a height of 100 shows 100 / 20 - 1 = 4 entries. A height too small for one entry still
    // shows one.
    const int rowHeight = std::max(1, box->fontMetrics().height() + 4);
    box->setMaxVisibleItems(std::max(1, height / rowHeight - 1));
    return std::min(height, box->sizeHint().height());
}

// ---------------------------------------------------------------------------------
// Data exchange

QWidget* DataExchange::Item(int id) const {
    return dialog_.GetDlgItem(id);
}

// firstId must name the group's first button, since index is the position among all buttons of the
// group, in the order Create added them.
void DataExchange::RadioGroup(int firstId, int& index) {
    const auto* first = dialog_.FindEntry(firstId);
    if (!first || !first->group)
        return;
    const QList<QAbstractButton*> buttons = first->group->buttons();
    if (saving_) {
        index = -1;
        for (int i = 0; i < buttons.size(); ++i) {
            if (buttons[i]->isChecked()) {
                index = i;
                break;
            }
        }
        return;
    }
    // Any index outside the group clears it, not only -1: 3 does so in a group of three.
    if (index >= 0 && index < buttons.size()) {
        buttons[index]->setChecked(true);
    } else {
        // An exclusive group cannot be emptied directly.
        first->group->setExclusive(false);
        for (auto* b : buttons)
            b->setChecked(false);
        first->group->setExclusive(true);
    }
}

void DataExchange::Trackbar(int id, int& position) {
    if (auto* s = qobject_cast<QSlider*>(Item(id))) {
        if (saving_)
            position = s->value();
        else
            s->setValue(position);
    }
}

void DataExchange::ComboText(int id, std::string& text) {
    auto* c = qobject_cast<QComboBox*>(Item(id));
    if (!c)
        return;
    if (saving_) {
        text = c->currentIndex() < 0 ? std::string() : c->currentText().toStdString();
        return;
    }
    const int i = c->findText(QString::fromStdString(text), Qt::MatchExactly);
    // Setting the index in code does not emit activated, so loading sends the dialog no
    // kSelChange.
    if (i >= 0)
        c->setCurrentIndex(i);
}

void DataExchange::Check(int id, int& checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(Item(id))) {
        if (saving_)
            checked = b->isChecked() ? 1 : 0;
        else
            b->setChecked(checked != 0);
    }
}

// ---------------------------------------------------------------------------------
// CDialog

CDialog::CDialog(const DialogTemplate& tmpl, QWidget* parent)
    : QWidget(parent, Qt::Window), tmpl_(tmpl) {
    if (tmpl.frameless)
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    else
        setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    if (parent)
        setWindowModality(Qt::ApplicationModal);
    setFixedSize(DluToPixelX(tmpl.cx), DluToPixelY(tmpl.cy));
}

CDialog::~CDialog() = default;

QWidget* CDialog::MakeControl(const ControlTemplate& c) {
    const QString text = QString::fromUtf8(c.text ? c.text : "");
    QWidget* w = nullptr;
    switch (c.kind) {
        case ControlKind::kPushButton:
            w = new QPushButton(text, this);
            break;
        case ControlKind::kImageButton: {
            auto* b = new ImageButton(this);
            b->setText(text);
            w = b;
            break;
        }
        case ControlKind::kDropList: {
            auto* box = new QComboBox(this);
            box->setEditable(false);
            box->setInsertPolicy(QComboBox::NoInsert);
            w = box;
            break;
        }
        case ControlKind::kProgressBar: {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            w = bar;
            break;
        }
        case ControlKind::kPicture: {
            auto* label = new QLabel(this);
            label->setPixmap(LoadPicture(text));
            w = label;
            break;
        }
        case ControlKind::kLabel:
            w = new QLabel(text, this);
            break;
        case ControlKind::kGroupBox:
            w = new QGroupBox(text, this);
            // A frame listed before its radio buttons lies above them, so clicks must pass through
            // it to reach them.
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
            break;
        case ControlKind::kRadioButton:
            w = new QRadioButton(text, this);
            break;
        case ControlKind::kCheckBox:
            w = new QCheckBox(text, this);
            break;
        case ControlKind::kTrackbar: {
            auto* s = new QSlider(Qt::Horizontal, this);
            s->setRange(0, 100);
            w = s;
            break;
        }
        case ControlKind::kEdit:
            w = new QLineEdit(text, this);
            break;
        case ControlKind::kCustom:
            w = CreateCustomControl(c);
            if (w)
                w->setParent(this);
            break;
    }
    if (!w)
        return nullptr;
    QRect r(DluToPixelX(c.x), DluToPixelY(c.y), DluToPixelX(c.cx), DluToPixelY(c.cy));
    if (c.kind == ControlKind::kPicture) {
        // Real size: the picture is not stretched to the template's box.
        const QPixmap pm = static_cast<QLabel*>(w)->pixmap();
        // A picture of 200 by 100 pixels with a device pixel ratio of 2 takes 100 by 50; one that
        // did not load keeps the template's box.
        if (!pm.isNull())
            r.setSize(pm.deviceIndependentSize().toSize());
    } else if (c.kind == ControlKind::kDropList) {
        r.setHeight(FitDropList(static_cast<QComboBox*>(w), r.height()));
    }
    w->setGeometry(r);
    w->setEnabled(!(c.style & kDisabled));
    // Without kTabStop a control does not take the focus even by a click, and Create leaves it out
    // of the tab chain.
    w->setFocusPolicy((c.style & kTabStop) ? Qt::StrongFocus : Qt::NoFocus);
    w->setVisible(c.style & kVisible);
    if (c.id != -1)
        w->setObjectName(QStringLiteral("ctl%1").arg(c.id));
    return w;
}

bool CDialog::Create() {
    if (created_)
        return true;
    created_ = true;
    QButtonGroup* group = nullptr;
    QWidget* previousTab = nullptr;
    // tmpl_ holds a span, not the controls themselves, so the template's array must still exist
    // here.
    for (const auto& c : tmpl_.controls) {
        QWidget* w = MakeControl(c);
        if (!w)
            continue;
        Entry e{c.id, c.kind, w, nullptr};
        if (c.kind == ControlKind::kRadioButton) {
            // Radio buttons in a row share a group until kGroupStart or another kind of control
            // ends it; after a label the next radio button opens a new group even without the
            // flag.
            if (!group || (c.style & kGroupStart)) {
                group = new QButtonGroup(this);
                group->setExclusive(true);
            }
            group->addButton(static_cast<QAbstractButton*>(w));
            e.group = group;
        } else {
            group = nullptr;
        }
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            const int id = c.id;
            connect(b, &QAbstractButton::clicked, this,
                    [this, id] { SendNotify(id, Notify::kClicked); });
        } else if (auto* box = qobject_cast<QComboBox*>(w)) {
            const int id = c.id;
            connect(box, &QComboBox::activated, this,
                    [this, id] { SendNotify(id, Notify::kSelChange); });
        }
        // Tab order follows the template.
        if (w->focusPolicy() != Qt::NoFocus) {
            if (previousTab)
                setTabOrder(previousTab, w);
            previousTab = w;
        }
        entries_.push_back(e);
    }
    // Earlier controls of a template lie above later ones, except that pictures
    // are backgrounds: every other control shows above them.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        it->widget->raise();
    // Lowering from last to first leaves the first listed picture at the very bottom, so among
    // pictures the later ones lie on top.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->kind == ControlKind::kPicture)
            it->widget->lower();
    }
    if (tmpl_.title)
        setWindowTitle(QString::fromUtf8(tmpl_.title));
    return OnCreate() != -1;
}

// The first match wins, so controls that share an ID, such as -1, cannot be told apart here.
const CDialog::Entry* CDialog::FindEntry(int id) const {
    for (const auto& e : entries_) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

QWidget* CDialog::GetDlgItem(int id) const {
    const Entry* e = FindEntry(id);
    return e ? e->widget : nullptr;
}

bool CDialog::UpdateData(bool save) {
    DataExchange dx(*this, save);
    DoDataExchange(dx);
    return true;
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

// The members are filled before the run ends, so that they are current when DoModal returns;
// OnCancel leaves them as they were.
void CDialog::OnOK() {
    if (!UpdateData(true))
        return;
    EndDialog(kIdOk);
}

void CDialog::OnCancel() {
    EndDialog(kIdCancel);
}

// Closing the window takes the path of the Cancel button, so a table row for kIdCancel catches
// both.
void CDialog::OnClose() {
    SendCommand(kIdCancel);
}

void CDialog::SendNotify(int id, Notify code) {
    // An ended dialog takes no more commands: a second click queued while the first
    // one's handler ran must not run it again.
    if (ended_ || quit_)
        return;
    // The first matching row wins and replaces the default action: with a row for kIdOk, OnOK runs
    // only if that handler calls it.
    for (const auto& h : handlers_) {
        if (h.id == id && h.code == code) {
            h.fn();
            return;
        }
    }
    // Keeps a selection change in a control whose ID is 1 or 2 from acting as OK or Cancel.
    if (code != Notify::kClicked)
        return;
    if (id == kIdOk)
        OnOK();
    else if (id == kIdCancel)
        OnCancel();
}

// loop_ is not atomic, so the exit is queued to the dialog's thread; it does nothing when no loop
// is running.
void CDialog::WakeModalLoop() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (loop_)
                loop_->exit();
        },
        Qt::QueuedConnection);
}

void CDialog::EndDialog(int result) {
    // The result is stored before the flag, because DoModal may see ended_ on another thread and
    // read result_ at once.
    result_ = result;
    ended_ = true;
    WakeModalLoop();
}

void CDialog::PostQuit(int exitCode) {
    quitCode_ = exitCode;
    quit_ = true;
    WakeModalLoop();
}

// Nothing here resets ended_ or quit_, so a dialog object is good for one run.
int CDialog::DoModal() {
    if (!Create())
        return -1;
    OnInitDialog();
    if (!ended_ && !quit_) {
        if (!isVisible())
            show();
        activateWindow();
        QEventLoop loop;
        loop_ = &loop;
        // If EndDialog comes between the test and exec, its queued call is delivered inside exec
        // and exits it. The test repeats in case exec returns for another reason.
        while (!ended_ && !quit_)
            loop.exec(QEventLoop::DialogExec);
        // Cleared before the local loop goes out of scope, so a wake-up that arrives late finds no
        // loop.
        loop_ = nullptr;
    }
    hide();
    return quit_ ? kModalQuit : result_.load();
}

void CDialog::closeEvent(QCloseEvent* event) {
    // Accepting the event would let Qt hide the window at once; whether it closes is left to the
    // kIdCancel command.
    event->ignore();
    OnClose();
}

void CDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            SendCommand(kIdCancel);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter presses the focused push button; on anything else, radio buttons
            // and check boxes included, it is the OK command.
            if (auto* b = qobject_cast<QAbstractButton*>(focusWidget());
                b && b->isVisible() &&
                (qobject_cast<QPushButton*>(b) || qobject_cast<ImageButton*>(b))) {
                b->click();
                return;
            }
            SendCommand(kIdOk);
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

}  // namespace dlg
