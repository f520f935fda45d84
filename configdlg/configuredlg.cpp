#include "configdlg/configuredlg.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

#include "app/orvupgradedlg.h"
#include "config/gameconfig.h"
#include "platform/msgbox.h"

namespace {

using dlg::ControlKind;

constexpr unsigned V = dlg::kVisible;
constexpr unsigned G = dlg::kGroupStart;
constexpr unsigned T = dlg::kTabStop;

// Template bits of this dialog's own: the framework ignores them; OnCreate and
// CreateCustomControl give them their look.
constexpr unsigned kCentred = 1u << 24;     // static text, centred
constexpr unsigned kSunken = 1u << 25;      // static text with a sunken edge
constexpr unsigned kFlat = 1u << 26;        // flat push button
constexpr unsigned kListBox = 1u << 27;     // list box
constexpr unsigned kSelectable = 1u << 28;  // list box with single selection

constexpr ControlKind kPush = ControlKind::kPushButton;
constexpr ControlKind kRadio = ControlKind::kRadioButton;
constexpr ControlKind kGroup = ControlKind::kGroupBox;
constexpr ControlKind kTrack = ControlKind::kTrackbar;
constexpr ControlKind kText = ControlKind::kLabel;
constexpr ControlKind kOwn = ControlKind::kCustom;

// Radio buttons take keyboard focus so that every group can be reached without a
// mouse; the arrow keys move within a group.
constexpr unsigned kRadioFirst = V | G | T;
constexpr unsigned kRadioNext = V | T;

// Template 130, in template order (which is also the tab order).
const dlg::ControlTemplate kControls[] = {
    {kIdSave, kPush, "Save", 53, 193, 51, 13, V | T},
    {kIdCancelButton, kPush, "Close", 155, 193, 51, 13, V | T},
    {-1, kGroup, "Effect", 3, 163, 33, 25, V},
    {kIdEffectMin, kRadio, "Min", 8, 171, 22, 8, kRadioFirst},
    {kIdEffectMax, kRadio, "Max", 8, 179, 22, 8, kRadioNext},
    {kIdMusicVolume, kTrack, "", 122, 152, 76, 8, V | G | T},
    {kIdSoundVolume, kTrack, "", 122, 179, 76, 8, V | T},
    {-1, kOwn, "Volumn", 86, 179, 35, 8, V | G | kCentred},
    {kIdBright, kTrack, "", 41, 174, 33, 10, V | T},
    {kIdInitialize, kPush, "Initialize", 104, 193, 51, 13, V | T},
    {-1, kGroup, "", 81, 9, 121, 181, V},
    {kIdMusicNames, kOwn, "", 86, 27, 35, 124, V | T | kListBox},
    {kIdBrowseMusic, kPush, "Browse", 173, 19, 26, 8, V | T | kFlat},
    {kIdMusicFiles, kOwn, "", 122, 27, 77, 124, V | T | kListBox | kSelectable},
    {-1, kOwn, "Music", 86, 19, 35, 8, V | G | kCentred},
    {-1, kOwn, "File", 122, 19, 50, 8, V | G | kCentred},
    {-1, kGroup, "Cursor", 38, 138, 38, 25, V},
    {kIdCursorImage, kRadio, "Image", 40, 146, 32, 8, kRadioFirst},
    {kIdCursorSystem, kRadio, "System", 40, 154, 34, 8, kRadioNext},
    {kIdSoundNames, kOwn, "", 86, 170, 35, 9, V | T | kListBox},
    {kIdSoundFiles, kOwn, "", 122, 170, 77, 9, V | T | kListBox | kSelectable},
    {-1, kOwn, "Sound", 86, 162, 35, 8, V | G | kCentred},
    {-1, kOwn, "File", 122, 162, 49, 8, V | G | kCentred},
    {kIdBrowseSound, kPush, "Browse", 172, 162, 26, 8, V | T | kFlat},
    {-1, kGroup, "Mode", 205, 15, 50, 27, V},
    {kIdModeFull, kRadio, "Full", 208, 23, 42, 9, kRadioFirst},
    {kIdModeWindowed, kRadio, "Windowed", 208, 32, 42, 8, kRadioNext},
    {-1, kGroup, "Demo", 3, 138, 33, 25, V},
    {kIdDemoOff, kRadio, "Off", 8, 154, 22, 8, kRadioFirst},
    {kIdDemoOn, kRadio, "On", 8, 147, 22, 8, kRadioNext},
    {-1, kGroup, "Rotate", 205, 73, 49, 27, V},
    {-1, kGroup, "Texture", 3, 111, 73, 28, V},
    {kIdTextureCompressed, kRadio, "Compressed", 8, 120, 58, 8, kRadioFirst},
    {kIdTextureUncompressed, kRadio, "Uncompressed", 8, 128, 58, 9, kRadioNext},
    {kIdRotateStraight, kRadio, "Straight", 208, 82, 42, 8, kRadioFirst},
    {kIdRotateReverse, kRadio, "Reverse", 208, 90, 42, 9, kRadioNext},
    {-1, kGroup, "Key Type", 205, 44, 49, 27, V},
    {kIdKeyAction, kRadio, "Action", 208, 53, 42, 8, kRadioFirst},
    {kIdKeyChatting, kRadio, "Chatting", 208, 61, 42, 8, kRadioNext},
    {-1, kOwn, "Volumn", 86, 152, 35, 8, V | G | kCentred | kSunken},
    {-1, kGroup, "", 0, 9, 81, 181, V},
    {-1, kGroup, "Bright", 38, 163, 38, 25, V},
    {-1, kGroup, "Resolution", 3, 15, 76, 95, V},
    {-1, kGroup, "", 202, 9, 55, 181, V},
    {-1, kText, "Graphic", 26, 1, 29, 8, V | G},
    {-1, kText, "Sound", 124, 1, 21, 8, V | G},
    {-1, kText, "UI", 225, 1, 9, 8, V | G},
    {kIdResolution0, kRadio, " 640 x 480", 8, 26, 58, 8, kRadioFirst},
    {kIdResolution1, kRadio, " 640 x 480", 8, 34, 58, 8, kRadioNext},
    {kIdResolution2, kRadio, " 800 x 600", 8, 42, 58, 8, kRadioNext},
    {kIdResolution3, kRadio, "1366 x 768", 8, 50, 58, 8, kRadioNext},
    {kIdResolution4, kRadio, "1600 x 900", 8, 58, 58, 8, kRadioNext},
    {kIdResolution5, kRadio, "1920 x 1080", 8, 66, 58, 8, kRadioNext},
    // Zero-sized: they keep their indexes in the group but are never shown.
    {kIdResolution6, kRadio, "1440 x 900", 8, 74, 0, 0, 0},
    {kIdResolution7, kRadio, "1600 x 900", 8, 82, 0, 0, 0},
    {kIdResolution8, kRadio, "1600 x 1024", 8, 90, 0, 0, 0},
    {kIdResolution9, kRadio, "1680 x 1050", 8, 98, 0, 0, 0},
};

const dlg::DialogTemplate kTemplate = {258, 206, "Configuration", false, kControls};

const dlg::Handler<CConfigureDlg> kHandlers[] = {
    {kIdSave, dlg::Notify::kClicked, &CConfigureDlg::OnSave},
    {kIdInitialize, dlg::Notify::kClicked, &CConfigureDlg::OnInitialize},
    {kIdBrowseMusic, dlg::Notify::kClicked, &CConfigureDlg::OnBrowseMusic},
    {kIdMusicFiles, dlg::Notify::kSelChange, &CConfigureDlg::OnSelchangeMusicFile},
    {kIdBrowseSound, dlg::Notify::kClicked, &CConfigureDlg::OnBrowseSound},
};

// The template's font is an 8 x 15 bitmap face; an 11-pixel sans face fits that
// cell and keeps every label, with a radio button's indicator, inside its control.
QFont DialogFont() {
    QFont font;
    QStringList families;
    for (const char* face : {"DejaVu Sans", "Noto Sans", "Liberation Sans"}) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(face)))
            families << QString::fromLatin1(face);
    }
    if (!families.isEmpty())
        font.setFamilies(families);
    font.setPixelSize(11);
    return font;
}

// Group frames run through the middle of their titles, so that the controls the
// template puts just below a title stay clear of the frame; flat buttons keep a
// thin border so that they still read as buttons.
const char kStyleSheet[] = R"(
QGroupBox {
    border: 1px solid palette(mid);
    border-radius: 2px;
    margin-top: 7px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    left: 6px;
    padding: 0 2px;
    background-color: palette(window);
}
QPushButton[flat="true"] {
    border: 1px solid palette(dark);
    border-radius: 2px;
    padding: 0;
    background-color: palette(button);
}
QPushButton[flat="true"]:hover { background-color: palette(light); }
QPushButton[flat="true"]:pressed { background-color: palette(mid); }
QPushButton[flat="true"]:focus { border-color: palette(highlight); }
)";

QWidget* OwnerWindow(QWidget* parent) {
    return parent ? parent : g_pLauncherDlg;
}

}  // namespace

const dlg::DialogTemplate& CConfigureDlg::Template() {
    return kTemplate;
}

CConfigureDlg::CConfigureDlg(QWidget* parent)
    : dlg::CDialog(kTemplate, OwnerWindow(parent)),
      m_nEffect(GameConfig.nEffect - 1),
      m_nMusicVolume(GameConfig.nMusicVolume),
      m_nResolution(GameConfig.nResolution - 1),
      m_nSoundVolume(GameConfig.nSoundVolume),
      m_nBright(GameConfig.nBright),
      m_nCursor(GameConfig.nCursor - 1),
      m_nMode(GameConfig.bWindowed),
      m_nDemo(GameConfig.bDemo),
      m_nResolutionFlag(GameConfig.bResolutionFlag),
      m_nKeyType(GameConfig.nKeyType),
      m_nTexture(GameConfig.bUncompressedTexture),
      m_nRotate(GameConfig.bRotateReverse),
      m_nLevel(GameConfig.nLevel) {
    // Modal to the whole application, also without an owner: the main window's
    // buttons must not act while the options are being edited.
    setWindowModality(Qt::ApplicationModal);
    setFont(DialogFont());
    setStyleSheet(QString::fromLatin1(kStyleSheet));
    SetHandlerTable(kHandlers);
}

CConfigureDlg::~CConfigureDlg() = default;

QWidget* CConfigureDlg::CreateCustomControl(const dlg::ControlTemplate& c) {
    if (c.style & kListBox) {
        auto* list = new QListWidget;
        list->setSortingEnabled(false);
        list->setUniformItemSizes(true);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setSelectionMode((c.style & kSelectable) ? QAbstractItemView::SingleSelection
                                                       : QAbstractItemView::NoSelection);
        // Boxes one row high have no room for a scroll bar; the wheel and the arrow
        // keys still scroll them.
        if (c.cy < 20)
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        if (c.style & kSelectable) {
            const int id = c.id;
            connect(list, &QListWidget::itemSelectionChanged, this,
                    [this, id] { SendNotify(id, dlg::Notify::kSelChange); });
        }
        return list;
    }
    auto* label = new QLabel(QString::fromUtf8(c.text));
    if (c.style & kCentred)
        label->setAlignment(Qt::AlignCenter);
    if (c.style & kSunken)
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    return label;
}

QListWidget* CConfigureDlg::List(int id) const {
    return Item<QListWidget>(id);
}

int CConfigureDlg::OnCreate() {
    for (const auto& c : kControls) {
        if ((c.style & kFlat) && c.kind == ControlKind::kPushButton) {
            if (auto* b = Item<QPushButton>(c.id)) {
                b->setFlat(true);
                // The style sheet selects on the property: apply it again.
                b->style()->unpolish(b);
                b->style()->polish(b);
            }
        }
    }
    // A name stays on the same row as its file: whichever of the two lists is
    // scrolled (the wheel scrolls the names too), the other follows.
    for (auto [names, files] :
         {std::pair{kIdMusicNames, kIdMusicFiles}, std::pair{kIdSoundNames, kIdSoundFiles}}) {
        QListWidget* n = List(names);
        QListWidget* f = List(files);
        if (n && f) {
            connect(f->verticalScrollBar(), &QScrollBar::valueChanged, n->verticalScrollBar(),
                    &QScrollBar::setValue);
            connect(n->verticalScrollBar(), &QScrollBar::valueChanged, f->verticalScrollBar(),
                    &QScrollBar::setValue);
        }
    }
    return 0;
}

void CConfigureDlg::DoDataExchange(dlg::DataExchange& dx) {
    RefreshLists();
    dx.RadioGroup(kIdEffectMin, m_nEffect);
    dx.RadioGroup(kIdResolution0, m_nResolution);
    dx.Trackbar(kIdMusicVolume, m_nMusicVolume);
    dx.Trackbar(kIdSoundVolume, m_nSoundVolume);
    dx.Trackbar(kIdBright, m_nBright);
    dx.RadioGroup(kIdCursorImage, m_nCursor);
    dx.RadioGroup(kIdModeFull, m_nMode);
    dx.RadioGroup(kIdDemoOff, m_nDemo);
    dx.RadioGroup(kIdTextureCompressed, m_nTexture);
    dx.RadioGroup(kIdRotateStraight, m_nRotate);
    dx.RadioGroup(kIdKeyAction, m_nKeyType);
}

bool CConfigureDlg::OnInitDialog() {
    dlg::CDialog::OnInitDialog();
    if (auto* b = Item<QAbstractButton>(kIdSave))
        b->setText(QStringLiteral("Save"));
    if (auto* b = Item<QAbstractButton>(kIdInitialize))
        b->setText(QStringLiteral("Initialize"));
    if (auto* b = Item<QAbstractButton>(kIdCancelButton))
        b->setText(QStringLiteral("Cancel"));

    // Centred over the owner, or on the screen without one.
    const QWidget* owner = parentWidget();
    const QRect area = owner && owner->isVisible() ? owner->frameGeometry()
                       : screen()                  ? screen()->availableGeometry()
                                                   : QRect();
    if (area.isValid())
        move(area.center() - rect().center());

    // The first tab stop, Save, has the focus.
    if (auto* b = GetDlgItem(kIdSave))
        b->setFocus(Qt::TabFocusReason);
    return true;
}

void CConfigureDlg::OnSave() {
    UpdateData(true);
    auto& c = GameConfig;
    c.nResolution = m_nResolution + 1;
    c.nSoundVolume = m_nSoundVolume;
    c.nMusicVolume = m_nMusicVolume;
    c.nEffect = m_nEffect + 1;
    c.nCursor = m_nCursor + 1;
    c.bWindowed = m_nMode;
    c.nBright = m_nBright;
    c.bDemo = m_nDemo;
    c.bUncompressedTexture = m_nTexture;
    c.bRotateReverse = m_nRotate;
    c.bResolutionFlag = m_nResolutionFlag;
    c.nKeyType = m_nKeyType;
    c.nLevel = m_nLevel;
    if (!SaveGameConfig()) {
        platform::MessageBox(c.szSettingsLines[kSlotCantSaveConfig], c.szCaption,
                             platform::kMbOk | platform::kMbSystemModal);
    }
    OnOK();
}

void CConfigureDlg::OnInitialize() {
    auto& c = GameConfig;
    c.nResolution = 2;
    c.nSoundVolume = 100;
    c.nMusicVolume = 100;
    c.nEffect = 2;
    c.nBright = 50;
    c.nCursor = 2;
    c.bWindowed = 0;
    c.bDemo = 1;
    c.bUncompressedTexture = 0;
    c.bRotateReverse = 0;
    c.bResolutionFlag = 0;
    c.nKeyType = 0;
    c.nLevel = 0;
    ReadMusicIni();
    SaveGameConfig();
    OnOK();
}

void OpenConfigureDialog(CORVUpgradeDlg& mainDlg) {
    GameConfig.nServerIndex = mainDlg.m_cbServer ? mainDlg.m_cbServer->currentIndex() : -1;
    SaveGameConfig();
    CConfigureDlg dialog;
    dialog.DoModal();
}
