// A small dialog layer over Qt Widgets, shared by the launcher's windows.
//
// A dialog is built from a template of controls laid out in dialog units and
// addresses each control by its numeric ID. It offers:
//   - a modal run (DoModal) that returns the end result;
//   - EndDialog, callable from any thread, and PostQuit (a quit request that ends
//     the modal run as well);
//   - data exchange in both directions (UpdateData) for a radio group's index, a
//     trackbar's position and a combo box's text, and binding of members to
//     controls;
//   - a handler table from (control ID, notification) to a member function.
// The picture button is in imagebutton.h, worker threads and the hand-over of
// their calls to the UI thread in workerthreads.h.
#pragma once

#include <QWidget>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

class QButtonGroup;
class QComboBox;
class QEventLoop;

namespace dlg {

// Dialog units to pixels with the 8 x 15 character cell of the dialogs' font
// (integer multiply, then divide).
constexpr int DluToPixelX(int x) {
    return x * 2;
}
constexpr int DluToPixelY(int y) {
    return y * 15 / 8;
}

// End results and the command IDs of the two standard buttons.
enum : int { kIdOk = 1, kIdCancel = 2 };

// Value DoModal returns when a quit request ended the run.
constexpr int kModalQuit = -1;

enum class ControlKind {
    kPushButton,   // QPushButton
    kImageButton,  // ImageButton (imagebutton.h): a picture as the whole face
    kDropList,     // QComboBox without edit field, unsorted
    kProgressBar,  // QProgressBar without text; a position past the range shows full
    kPicture,      // QLabel showing `text` (a resource path) at its real size, below
                   // every other control
    kLabel,        // QLabel
    kGroupBox,     // QGroupBox frame (holds nothing; its siblings lie on it)
    kRadioButton,  // QRadioButton; kGroupStart begins a new exclusive group
    kCheckBox,     // QCheckBox
    kTrackbar,     // horizontal QSlider, range 0 to 100
    kEdit,         // QLineEdit
    kCustom,       // made by CDialog::CreateCustomControl
};

// Template style bits.
enum : unsigned {
    kVisible = 1u << 0,
    kGroupStart = 1u << 1,  // first control of a group (radio buttons, tab order)
    kDisabled = 1u << 2,
    kTabStop = 1u << 3,
};

struct ControlTemplate {
    int id;  // -1 for controls nobody addresses
    ControlKind kind;
    const char* text;  // UTF-8 label; resource path for kPicture
    int x, y, cx, cy;  // dialog units
    unsigned style;    // kVisible | kGroupStart | ...
};

struct DialogTemplate {
    int cx, cy;  // dialog units
    const char* title;
    bool frameless;  // a skinned pop-up without title bar or border
    std::span<const ControlTemplate> controls;
};

// Notifications a control sends its dialog.
enum class Notify {
    kClicked,    // a button was pressed
    kSelChange,  // the user picked an entry of a list or combo box
};

class CDialog;

// The data exchange of one UpdateData call.
class DataExchange {
  public:
    DataExchange(CDialog& dialog, bool saving) : dialog_(dialog), saving_(saving) {}
    bool Saving() const { return saving_; }

    // Binds `member` to control `id` (both directions; null if the kind differs).
    template <typename T>
    void Control(int id, T*& member);

    // Index of the checked button counted from `firstId` in template order within
    // its group; -1 for none. Loading -1 clears the group.
    void RadioGroup(int firstId, int& index);
    // Position of a trackbar.
    void Trackbar(int id, int& position);
    // Combo box text: loading selects the entry equal to `text` (nothing changes
    // when there is none); saving reads the current entry's text ("" for none).
    void ComboText(int id, std::string& text);
    // Check box state, 0 or 1.
    void Check(int id, int& checked);

  private:
    QWidget* Item(int id) const;
    CDialog& dialog_;
    bool saving_;
};

// One entry of a handler table.
template <typename T>
struct Handler {
    int id;
    Notify code;
    void (T::*fn)();
};

class CDialog : public QWidget {
    Q_OBJECT
  public:
    CDialog(const DialogTemplate& tmpl, QWidget* parent = nullptr);
    ~CDialog() override;

    // Creates the window and its controls (OnCreate), initialises it
    // (OnInitDialog), shows it and runs until EndDialog or a quit request.
    // Returns the end result, kModalQuit after a quit request, or -1 when the
    // window could not be created.
    int DoModal();

    // Ends the modal run with `result`. Any thread; returns at once.
    void EndDialog(int result);
    // A quit request: the modal run stops as soon as it meets it.
    void PostQuit(int exitCode);
    bool IsEnded() const { return ended_.load(); }
    int Result() const { return result_.load(); }
    int QuitCode() const { return quitCode_.load(); }

    // The control with this ID, or null.
    QWidget* GetDlgItem(int id) const;
    template <typename T>
    T* Item(int id) const {
        return qobject_cast<T*>(GetDlgItem(id));
    }

    // Runs DoDataExchange; `save` reads the controls into the members.
    bool UpdateData(bool save);

    // Delivers a notification as though control `id` had sent it: the handler
    // table first, then kIdOk to OnOK and kIdCancel to OnCancel. Ignored once the
    // dialog has ended or met a quit request.
    void SendNotify(int id, Notify code);
    void SendCommand(int id) { SendNotify(id, Notify::kClicked); }

    // Creates the window and controls without running it (also done by DoModal).
    bool Create();

    virtual void OnOK();      // UpdateData(true), then EndDialog(kIdOk)
    virtual void OnCancel();  // EndDialog(kIdCancel)

  protected:
    virtual int OnCreate() { return 0; }  // after the controls exist; -1 fails
    virtual bool OnInitDialog();          // UpdateData(false)
    virtual void DoDataExchange(DataExchange&) {}
    virtual void OnClose();  // the window is asked to close: issues kIdCancel
    virtual QWidget* CreateCustomControl(const ControlTemplate&) { return nullptr; }

    template <typename T, size_t N>
    void SetHandlerTable(const Handler<T> (&table)[N]) {
        T* self = static_cast<T*>(this);
        handlers_.clear();
        for (const auto& h : table)
            handlers_.push_back({h.id, h.code, [self, fn = h.fn] { (self->*fn)(); }});
    }

    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    friend class DataExchange;
    struct Entry {
        int id;
        ControlKind kind;
        QWidget* widget;
        QButtonGroup* group;  // radio buttons only
    };
    struct HandlerSlot {
        int id;
        Notify code;
        std::function<void()> fn;
    };

    QWidget* MakeControl(const ControlTemplate& c);
    const Entry* FindEntry(int id) const;
    void WakeModalLoop();

    DialogTemplate tmpl_;
    std::vector<Entry> entries_;
    std::vector<HandlerSlot> handlers_;
    bool created_ = false;
    QEventLoop* loop_ = nullptr;
    std::atomic<bool> ended_{false};
    std::atomic<bool> quit_{false};
    std::atomic<int> result_{0};
    std::atomic<int> quitCode_{0};
};

template <typename T>
void DataExchange::Control(int id, T*& member) {
    member = qobject_cast<T*>(Item(id));
}

// Sets a progress bar's range or position; a position outside the range is
// clamped, so a position past the end shows the bar full.
void SetProgressRange(QWidget* bar, int lowest, int highest);
void SetProgressPos(QWidget* bar, int pos);

// Gives a drop list a height that, as in templates and window positions, includes
// its opened list: the list shows as many entries as fit in `height`, and the
// closed box keeps its own height, which is returned (never more than `height`).
int FitDropList(QComboBox* box, int height);

}  // namespace dlg
