/*
 * Drives the real configuration dialog with clicks, keys and trackbar moves, then compares what
 * the controls show, what GameConfig holds and which bytes reach Config.bin. RunModal runs a
 * script while the dialog is open and returns the result it ended with, so a script has to end the
 * dialog by a button, a key or OnCancel. Resolution, effect and cursor are stored as the button's
 * index plus 1, with 0 for no button; mode, demo, texture, rotate and key type are stored as the
 * index itself. Options are loaded afresh for each test, because GameConfig is global.
 */
#include "configdlg/configuredlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>

#include "app/orvupgradedlg.h"
#include "config/gameconfig.h"
#include "platform/fs.h"
#include "platform/testhooks.h"
#include "tests/configdlg/dialogtest.h"
#include "tests/support/testsupport.h"

using namespace configdlg_test;
using testing_support::MessageBoxRecorder;
using testing_support::ScopedEnv;
using testing_support::ScratchInstallDir;

namespace {

// A button's position in these lists is the index CheckedIndex returns, so the order matters. Here
// indexes 0 to 5 are visible buttons and 6 to 9 are hidden ones.
const std::vector<int> kResolution = {
    kIdResolution0, kIdResolution1, kIdResolution2, kIdResolution3, kIdResolution4,
    kIdResolution5, kIdResolution6, kIdResolution7, kIdResolution8, kIdResolution9};
const std::vector<int> kEffect = {kIdEffectMin, kIdEffectMax};
const std::vector<int> kCursor = {kIdCursorImage, kIdCursorSystem};
const std::vector<int> kMode = {kIdModeFull, kIdModeWindowed};
const std::vector<int> kDemo = {kIdDemoOff, kIdDemoOn};
const std::vector<int> kTexture = {kIdTextureCompressed, kIdTextureUncompressed};
const std::vector<int> kRotate = {kIdRotateStraight, kIdRotateReverse};
const std::vector<int> kKeyType = {kIdKeyAction, kIdKeyChatting};

// What the open dialog shows: the checked index of each radio group and the three
// trackbar positions.
struct Shown {
    // Indexes count from 0, and -1 means that no button of the group is checked.
    int resolution, effect, cursor, mode, demo, texture, rotate, keyType;
    int music, sound, bright;
    bool operator==(const Shown&) const = default;
};

// GoogleTest prints a Shown through this operator when a comparison fails; without it the message
// would be a dump of raw bytes.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "res " << s.resolution << " effect " << s.effect << " cursor " << s.cursor
              << " mode " << s.mode << " demo " << s.demo << " texture " << s.texture << " rotate "
              << s.rotate << " key " << s.keyType << " music " << s.music << " sound " << s.sound
              << " bright " << s.bright;
}

// Reads the live controls, not GameConfig. The initialiser is positional, so its order has to
// match the members of Shown, with music before sound.
Shown ShownBy(const CConfigureDlg& d) {
    auto pos = [&](int id) { return d.Item<QSlider>(id)->value(); };
    return {CheckedIndex(d, kResolution),
            CheckedIndex(d, kEffect),
            CheckedIndex(d, kCursor),
            CheckedIndex(d, kMode),
            CheckedIndex(d, kDemo),
            CheckedIndex(d, kTexture),
            CheckedIndex(d, kRotate),
            CheckedIndex(d, kKeyType),
            pos(kIdMusicVolume),
            pos(kIdSoundVolume),
            pos(kIdBright)};
}

// The ASSERT returns from this helper only, so after a missing button the calling script goes on.
void Click(const CConfigureDlg& d, int id) {
    auto* b = d.Item<QAbstractButton>(id);
    ASSERT_NE(b, nullptr) << id;
    // Aims near the left edge, where a radio button has its indicator. The middle of a wide radio
    // button can lie past its label, where Qt does not count the click.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(4, b->height() / 2));
}

// Runs `d`, does `first`, then presses `button` while every write of the store
// fails; returns the dialog's result.
int PressWhileWritesFail(CConfigureDlg& d, int button, const std::function<void()>& first = {}) {
    // The failure is armed inside the script, after the dialog has opened and `first` has run, so
    // it hits the writes made by `button` and not the setup. It is switched off again once the
    // dialog has closed.
    const int result = RunModal(d, [&] {
        if (first)
            first();
        platform::SetAtomicWriteFailureAfter(0);
        Click(d, button);
    });
    platform::SetAtomicWriteFailureAfter(-1);
    return result;
}

// Opens a dialog on the current GameConfig and returns what it shows.
Shown ShownOnOpen() {
    // A second dialog sees only what reached GameConfig, so this tells a stored choice from one
    // that stayed in the first dialog's controls. Ending by Cancel keeps the look itself from
    // saving anything.
    CConfigureDlg d;
    Shown shown{};
    RunModal(d, [&] {
        shown = ShownBy(d);
        d.OnCancel();
    });
    return shown;
}

class ConfigureDlgTest : public ::testing::Test {
  protected:
    // The members below are constructed before SetUp runs, so the load already works in the
    // scratch folder and under the fixed locale.
    void SetUp() override { Reload(); }
    void TearDown() override {
        // The write failure is global state, so it is disarmed here too and cannot leak into the
        // next test.
        platform::SetAtomicWriteFailureAfter(-1);
        ResetGameConfig();
    }
    // Clears GameConfig and loads it from the scratch folder, much as a fresh start would. Tests
    // also call it midway to see what a load makes of a saved file.
    void Reload() {
        ResetGameConfig();
        ASSERT_EQ(LoadGameConfig(), 1);
    }
    std::string ConfigBin() const { return dir_.Read("Config.bin"); }

    ScratchInstallDir dir_;
    // Fixes the locale, so that the machine's own settings do not decide what the load and the
    // dialog see.
    ScopedEnv lcAll_{"LC_ALL", "en_US.UTF-8"};
};

TEST_F(ConfigureDlgTest, TemplateLaysOutInPixelsWithTitleAndButtonLabels) {
    CConfigureDlg d;
    RunModal(d, [&] {
        EXPECT_EQ(d.windowTitle(), "Configuration");
        EXPECT_EQ(d.size(), QSize(516, 386));
        // x * 2, y * 15 / 8 (cut toward zero).
        const std::map<int, QRect> expected = {
            {kIdSave, {106, 361, 102, 24}},       {kIdCancelButton, {310, 361, 102, 24}},
            {kIdInitialize, {208, 361, 102, 24}}, {kIdBrowseMusic, {346, 35, 52, 15}},
            {kIdSoundFiles, {244, 318, 154, 16}}, {kIdMusicFiles, {244, 50, 154, 232}},
            {kIdBright, {82, 326, 66, 18}},       {kIdResolution5, {16, 123, 116, 15}},
            {kIdModeFull, {416, 43, 84, 16}},
        };
        for (const auto& [id, rect] : expected)
            EXPECT_EQ(d.GetDlgItem(id)->geometry(), rect) << id;
        EXPECT_EQ(d.Item<QAbstractButton>(kIdSave)->text(), "Save");
        EXPECT_EQ(d.Item<QAbstractButton>(kIdInitialize)->text(), "Initialize");
        EXPECT_EQ(d.Item<QAbstractButton>(kIdCancelButton)->text(), "Cancel");
        // The last four resolution buttons exist but stay hidden. A stored resolution can still
        // check one of them, as the new Config.bin case below shows.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(d.GetDlgItem(kResolution[i])->isVisible(), i < 6) << i;
        for (int id : {kIdMusicVolume, kIdSoundVolume, kIdBright}) {
            EXPECT_EQ(d.Item<QSlider>(id)->minimum(), 0);
            EXPECT_EQ(d.Item<QSlider>(id)->maximum(), 100);
        }
        d.OnCancel();
    });
}

// Every label fits its control in the dialog's font: nothing is cut off.
TEST_F(ConfigureDlgTest, EveryLabelFitsItsControl) {
    CConfigureDlg d;
    RunModal(d, [&] {
        const QFontMetrics fm(d.font());
        // A radio button needs room for its round indicator and the gap beside it as well as for
        // the text. Both sizes come from the style, so the check follows whichever style is
        // running.
        const int indicator = d.style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                              d.style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
        int checked = 0;
        for (QWidget* w : d.findChildren<QWidget*>()) {
            // Hidden controls, such as the last four resolutions, cut nothing off on screen and
            // are skipped.
            if (!w->isVisible())
                continue;
            int need = 0;
            QString text;
            if (auto* r = qobject_cast<QRadioButton*>(w)) {
                text = r->text();
                need = indicator + fm.horizontalAdvance(text);
            } else if (auto* b = qobject_cast<QPushButton*>(w)) {
                text = b->text();
                need = fm.horizontalAdvance(text) + 4;
            } else if (auto* l = qobject_cast<QLabel*>(w)) {
                text = l->text();
                // The frame takes its width from both the left and the right side of a label.
                need = fm.horizontalAdvance(text) + 2 * l->frameWidth();
            } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
                text = g->title();
                need = fm.horizontalAdvance(text) + 8;
            } else {
                continue;
            }
            ++checked;
            EXPECT_LE(need, w->width()) << text.toStdString();
            EXPECT_LE(fm.height(), w->height()) << text.toStdString();
        }
        // Guards against an empty pass: if the search found few or no widgets, the loop would
        // check next to nothing and still succeed.
        EXPECT_GE(checked, 40);
        d.OnCancel();
    });
}

// Tab visits the controls in template order, starting at Save, and stops once in
// each radio group; Esc cancels.
TEST_F(ConfigureDlgTest, TabOrderFollowsTheTemplateAndEscCancels) {
    CConfigureDlg d;
    std::vector<int> expected;
    for (const auto& c : CConfigureDlg::Template().controls) {
        // A radio button that does not start its group is left out of the expected stops, since
        // the arrow keys move within a group and Tab moves between groups.
        const bool laterRadio =
            c.kind == dlg::ControlKind::kRadioButton && !(c.style & dlg::kGroupStart);
        if ((c.style & dlg::kTabStop) && (c.style & dlg::kVisible) && !laterRadio)
            expected.push_back(c.id);
    }
    std::vector<int> visited;
    const int result = RunModal(d, [&] {
        d.activateWindow();
        // Key events go to the focus widget, and there is none until the window is active, so the
        // test has to wait here.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        for (size_t i = 0; i < expected.size(); ++i) {
            QWidget* f = QApplication::focusWidget();
            ASSERT_NE(f, nullptr);
            // The control id is the part of the object name after its first three characters.
            visited.push_back(f->objectName().mid(3).toInt());
            QTest::keyClick(f, Qt::Key_Tab);
        }
        // One Tab was sent from each expected control, so the last one has to lead from the end of
        // the template back to Save.
        EXPECT_EQ(QApplication::focusWidget(), d.GetDlgItem(kIdSave)) << "wraps around";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(result, dlg::kIdCancel);
}

struct OptionCase {
    // Describes one round trip: options are changed in memory, shown by the dialog and written
    // back by Save.
    const char* name;
    std::function<void()> setup;  // changes the loaded GameConfig
    Shown shown;
    // Only the listed fields are compared. Field 3 is the sound volume and field 4 the music
    // volume, the reverse of their order in Shown.
    std::map<int, int> savedFields;  // Config.bin field -> value after Save
};

// Opening shows GameConfig; Save without touching anything writes back what the
// controls can hold.
TEST_F(ConfigureDlgTest, ShowsTheOptionsAndSavesThemBack) {
    // With nothing touched, Save still reads every control back. Resolution 7 checks index 6 and
    // returns as 6 + 1 = 7, while 11 matches no button, gives -1 and is saved as -1 + 1 = 0. A
    // volume of 150 is held at the trackbar's maximum of 100.
    const OptionCase cases[] = {
        {"new Config.bin: resolution 7 is a hidden button",
         [] {},
         {6, 1, 1, 0, 1, 0, 0, 0, 100, 100, 57},
         {{1, 7}, {2, 2}, {3, 100}, {4, 100}, {6, 57}, {7, 2}, {8, 1}, {9, 0}, {10, 1}, {14, 1}}},
        {"resolution 11 shows none and saves 0",
         [] { GameConfig.nResolution = 11; },
         {-1, 1, 1, 0, 1, 0, 0, 0, 100, 100, 57},
         {{1, 0}}},
        {"music volume 150 shows and saves 100",
         [] { GameConfig.nMusicVolume = 150; },
         {6, 1, 1, 0, 1, 0, 0, 0, 100, 100, 57},
         {{4, 100}, {3, 100}}},
        {"effect and cursor outside their groups save 0",
         [] {
             // Both values lie past their two-button groups, so each group shows -1 and saves 0.
             GameConfig.nEffect = 3;
             GameConfig.nCursor = 7;
         },
         {6, -1, -1, 0, 1, 0, 0, 0, 100, 100, 57},
         {{2, 0}, {7, 0}}},
        {"every second button; flag and level carried through",
         [] {
             auto& c = GameConfig;
             c.nResolution = 4;
             c.nEffect = 1;
             c.nCursor = 1;
             c.bWindowed = 1;
             c.bDemo = 0;
             c.bUncompressedTexture = 1;
             c.bRotateReverse = 1;
             c.nKeyType = 1;
             c.nSoundVolume = 0;
             c.nMusicVolume = 33;
             // Shown as 50 but written as 51: saving changes exactly this brightness, while the 57
             // of the other cases stays as it is.
             c.nBright = 50;
             // The flag and the level have no control in the dialog, so Save has to carry them
             // over from GameConfig.
             c.bResolutionFlag = 0;
             c.nLevel = 9;
         },
         {3, 0, 0, 1, 0, 1, 1, 1, 33, 0, 50},
         {{1, 4},
          {2, 1},
          {3, 0},
          {4, 33},
          {6, 51},
          {7, 1},
          {8, 0},
          {9, 1},
          {10, 0},
          {11, 1},
          {12, 1},
          {13, 1},
          {14, 9}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Without this, a case would load what the case before it had saved. Removing the file
        // makes each one start from the defaults, and only then does `setup` change them.
        std::filesystem::remove(dir_.File("Config.bin"));
        Reload();
        tc.setup();
        MessageBoxRecorder boxes;
        CConfigureDlg d;
        const int result = RunModal(d, [&] {
            EXPECT_EQ(ShownBy(d), tc.shown);
            Click(d, kIdSave);
        });
        EXPECT_EQ(result, dlg::kIdOk);
        // A successful Save shows no message box.
        EXPECT_TRUE(boxes.boxes().empty());
        const std::string bin = ConfigBin();
        for (const auto& [field, value] : tc.savedFields)
            EXPECT_EQ(ConfigField(bin, field), value) << "field " << field;
    }
}

TEST_F(ConfigureDlgTest, SavedChoicesReachGameConfigAndShowOnReopen) {
    // Neither value can be set in the dialog; they are given here to show that Save leaves them
    // alone.
    GameConfig.bResolutionFlag = 0;
    GameConfig.nLevel = 4;
    CConfigureDlg d;
    RunModal(d, [&] {
        // Each click picks the button that is not checked by default, so a choice that failed to
        // get through cannot pass unnoticed.
        for (int id : {kIdResolution0, kIdEffectMin, kIdCursorImage, kIdModeWindowed, kIdDemoOff,
                       kIdTextureUncompressed, kIdRotateReverse, kIdKeyChatting})
            Click(d, id);
        d.Item<QSlider>(kIdMusicVolume)->setValue(10);
        d.Item<QSlider>(kIdSoundVolume)->setValue(20);
        d.Item<QSlider>(kIdBright)->setValue(30);
        Click(d, kIdSave);
    });
    const auto& c = GameConfig;
    // Index 0 of resolution, effect and cursor is stored as 1, whereas the groups below store the
    // index unchanged.
    EXPECT_EQ(c.nResolution, 1);
    EXPECT_EQ(c.nEffect, 1);
    EXPECT_EQ(c.nCursor, 1);
    EXPECT_EQ(c.bWindowed, 1);
    EXPECT_EQ(c.bDemo, 0);
    EXPECT_EQ(c.bUncompressedTexture, 1);
    EXPECT_EQ(c.bRotateReverse, 1);
    EXPECT_EQ(c.nKeyType, 1);
    EXPECT_EQ(c.nMusicVolume, 10);
    EXPECT_EQ(c.nSoundVolume, 20);
    EXPECT_EQ(c.nBright, 30);
    EXPECT_EQ(c.bResolutionFlag, 0);
    EXPECT_EQ(c.nLevel, 4);
    EXPECT_EQ(ShownOnOpen(), (Shown{0, 0, 0, 1, 0, 1, 1, 1, 10, 20, 30}));

    // The next start raises the flag for the first resolution.
    EXPECT_EQ(ConfigField(ConfigBin(), 10), 0);
    // The file holds 0 in field 10, as just checked, so the 1 seen next comes from the load and
    // not from Save.
    Reload();
    EXPECT_EQ(GameConfig.bResolutionFlag, 1);
    EXPECT_EQ(GameConfig.nLevel, 4);
}

TEST_F(ConfigureDlgTest, InitializeResetsSavesAndReopensWithTheDefaults) {
    auto& c = GameConfig;
    // Version, server, language and the sound list have to survive Initialize. The level, the flag
    // and the display options are set away from their defaults so that their reset shows.
    c.nVersion = 12345;
    c.nServerIndex = 3;
    c.nLanguage = 5;
    c.nLevel = 7;
    c.bResolutionFlag = 1;
    c.nResolution = 3;
    c.bWindowed = 1;
    c.nBright = 80;
    FillSound(2);
    CConfigureDlg d;
    const int result = RunModal(d, [&] {
        // Moves the trackbar away from the stored 80, so that the control, GameConfig and the
        // default all hold different values when Initialize is pressed.
        d.Item<QSlider>(kIdBright)->setValue(90);
        Click(d, kIdInitialize);
    });
    EXPECT_EQ(result, dlg::kIdOk);
    // The controls were read into the members only.
    EXPECT_EQ(d.m_nBright, 90);
    EXPECT_EQ(d.m_nMode, 1);

    // The default brightness is 50, and the save that Initialize performs turns it into 51 in
    // GameConfig as well as in the file.
    EXPECT_EQ(c.nBright, 51);
    EXPECT_EQ(c.bResolutionFlag, 0);
    EXPECT_EQ(c.nLevel, 0);
    EXPECT_EQ(c.nVersion, 12345);
    EXPECT_EQ(c.nServerIndex, 3);
    EXPECT_EQ(c.nLanguage, 5);
    EXPECT_EQ(c.nSoundCount, 2);
    const std::string bin = ConfigBin();
    // Indexed by Config.bin field: 0 is the version, 5 the server and 15 the language, all three
    // kept, and the others are defaults. Field 1 is resolution 2, not the 7 of a new Config.bin.
    const int fields[16] = {12345, 2, 2, 100, 100, 3, 51, 2, 1, 0, 0, 0, 0, 0, 0, 5};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ConfigField(bin, i), fields[i]) << "field " << i;
    EXPECT_EQ(dir_.Read("sound.txt"),
              "name0            /sound/0.wav\r\nname1            /sound/1.wav\r\n");

    // Resolution 2 is index 1, so after Initialize a visible button is checked, unlike after
    // loading a new file.
    EXPECT_EQ(ShownOnOpen(), (Shown{1, 1, 1, 0, 1, 0, 0, 0, 100, 100, 51}));
}

// Cancel, Esc, closing the window and the OK command (Enter where no push button
// has the focus) all leave the options as they were.
TEST_F(ConfigureDlgTest, EndingWithoutSaveKeepsTheOptions) {
    struct Case {
        const char* name;
        int focus;  // control that has the focus, 0 for none
        std::function<void(CConfigureDlg&)> end;
        int result;
    };
    auto key = [](Qt::Key k) {
        // The focus widget is looked up when the key is sent, not when the case table is built,
        // because no dialog exists at that time.
        return [k](CConfigureDlg&) { QTest::keyClick(QApplication::focusWidget(), k); };
    };
    // The result does not tell whether anything was stored: Enter ends with the same kIdOk as
    // Save, yet the options stay as they were.
    const Case cases[] = {
        {"Cancel button", 0, [](CConfigureDlg& d) { Click(d, kIdCancelButton); }, dlg::kIdCancel},
        {"Esc on a trackbar", kIdBright, key(Qt::Key_Escape), dlg::kIdCancel},
        {"Esc on the sound file list", kIdSoundFiles, key(Qt::Key_Escape), dlg::kIdCancel},
        {"Esc on a radio button", kIdCursorImage, key(Qt::Key_Escape), dlg::kIdCancel},
        {"window closed", 0, [](CConfigureDlg& d) { d.close(); }, dlg::kIdCancel},
        {"Enter on a trackbar", kIdMusicVolume, key(Qt::Key_Return), dlg::kIdOk},
        {"Enter on the music file list", kIdMusicFiles, key(Qt::Key_Enter), dlg::kIdOk},
        {"Enter on a radio button", kIdRotateReverse, key(Qt::Key_Return), dlg::kIdOk},
    };
    const std::string before = ConfigBin();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CConfigureDlg d;
        const int result = RunModal(d, [&] {
            d.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
            // These edits differ from the loaded resolution 7, full screen and volume 100, so any
            // of them reaching GameConfig would fail the checks below.
            Click(d, kIdResolution3);
            Click(d, kIdModeWindowed);
            d.Item<QSlider>(kIdSoundVolume)->setValue(5);
            // Set after the clicks, because clicking a control can take the focus for itself.
            if (tc.focus)
                d.GetDlgItem(tc.focus)->setFocus();
            tc.end(d);
        });
        EXPECT_EQ(result, tc.result);
        // Since every case leaves GameConfig as loaded, the loop needs no reload between cases.
        EXPECT_EQ(GameConfig.nResolution, 7);
        EXPECT_EQ(GameConfig.bWindowed, 0);
        EXPECT_EQ(GameConfig.nSoundVolume, 100);
        EXPECT_EQ(ConfigBin(), before);
    }
}

// The arrow keys move within the Resolution group but never onto its hidden buttons.
TEST_F(ConfigureDlgTest, ArrowKeysSkipTheHiddenResolutions) {
    GameConfig.nResolution = 6;  // index 5, the last visible button
    CConfigureDlg d;
    RunModal(d, [&] {
        d.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        d.GetDlgItem(kIdResolution5)->setFocus();
        // Index 6 is the next button in the group but hidden, so Down must not check it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        EXPECT_LT(CheckedIndex(d, kResolution), 6);
        EXPECT_TRUE(QApplication::focusWidget()->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        // Up moves by one button, so arriving at 4 shows that Down had left the selection on 5.
        EXPECT_EQ(CheckedIndex(d, kResolution), 4);
        d.OnCancel();
    });
}

TEST_F(ConfigureDlgTest, EnterOnAFocusedPushButtonPressesIt) {
    CConfigureDlg d;
    const int result = RunModal(d, [&] {
        d.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        d.GetDlgItem(kIdInitialize)->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(result, dlg::kIdOk);
    // The result kIdOk alone would also fit a plain Enter. The defaults 2 and 51, in place of the
    // loaded 7 and 57, show that Initialize really ran.
    EXPECT_EQ(GameConfig.nResolution, 2);
    EXPECT_EQ(GameConfig.nBright, 51);
}

// Save that cannot write Config.bin: the store's own box, then Settings.txt line 23
// titled with the caption; the dialog still closes and GameConfig keeps the options.
TEST_F(ConfigureDlgTest, FailedSaveShowsBothMessagesAndStillCloses) {
    struct Case {
        const char* name;
        bool withSettings;
        std::string message;
    };
    const Case cases[] = {{"Settings.txt line 23", true, "Config.bin is write-protected"},
                          {"no Settings.txt", false, ""}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string settings;
        for (int line = 1; line <= 22; ++line)
            settings += "line " + std::to_string(line) + "\r\n";
        settings += tc.message + "\r\n";
        if (tc.withSettings)
            dir_.Write("Settings.txt", settings);
        // Loads before the failure is armed, and replaces the brightness 12 that the previous case
        // left in GameConfig.
        Reload();
        const std::string before = ConfigBin();
        MessageBoxRecorder boxes;
        CConfigureDlg d;
        const int result =
            PressWhileWritesFail(d, kIdSave, [&] { d.Item<QSlider>(kIdBright)->setValue(12); });
        EXPECT_EQ(result, dlg::kIdOk);
        // The order matters: the store reports first, during the write, and the dialog adds its
        // own message after the save has failed.
        ASSERT_EQ(boxes.boxes().size(), 2u);
        EXPECT_EQ(boxes.boxes()[0].text, "Can't generate Config.bin file");
        EXPECT_EQ(boxes.boxes()[0].title, "ERROR");
        // Without Settings.txt the second box still appears, with an empty text.
        EXPECT_EQ(boxes.boxes()[1].text, tc.message);
        EXPECT_EQ(boxes.boxes()[1].title, "ORV Launcher");
        EXPECT_EQ(boxes.boxes()[1].flags, unsigned{platform::kMbSystemModal});
        // Memory and disk now differ: the new brightness holds for this run, while the file keeps
        // its old bytes.
        EXPECT_EQ(GameConfig.nBright, 12);
        EXPECT_EQ(ConfigBin(), before);
        // Removed so that the next case really runs without the file.
        std::filesystem::remove(dir_.File("Settings.txt"));
    }
}

TEST_F(ConfigureDlgTest, FailedInitializeShowsOnlyTheStoreMessage) {
    MessageBoxRecorder boxes;
    CConfigureDlg d;
    const int result = PressWhileWritesFail(d, kIdInitialize);
    EXPECT_EQ(result, dlg::kIdOk);
    // Unlike Save, Initialize adds no message of its own, so one box is expected.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Can't generate Config.bin file");
    EXPECT_EQ(GameConfig.nResolution, 2);
    EXPECT_EQ(GameConfig.nBright, 50);  // never saved, so never turned into 51
}

// The main window's Config button, given this action as the launcher's main() does:
// stores the server selection, saves, and opens the dialog modally over the main
// window.
TEST_F(ConfigureDlgTest, ConfigButtonSavesTheServerChoiceAndOpensTheDialog) {
    // Both this hook and g_pLauncherDlg are global, so they are cleared at the end; g_pLauncherDlg
    // would otherwise point to a dialog that is gone.
    CORVUpgradeDlg::s_openConfigDialog = OpenConfigureDialog;
    CORVUpgradeDlg mainDlg;
    ASSERT_TRUE(mainDlg.Create());
    mainDlg.UpdateData(false);
    ASSERT_NE(mainDlg.m_cbServer, nullptr);
    g_pLauncherDlg = &mainDlg;

    struct Case {
        QStringList servers;
        int selected;
        int stored;
    };
    for (const Case& tc : {Case{{}, -1, -1}, Case{{"a", "b", "c"}, 2, 2}}) {
        mainDlg.m_cbServer->clear();
        mainDlg.m_cbServer->addItems(tc.servers);
        // Set after addItems, because Qt makes the first entry current when a combo box is filled.
        // An empty box stays at -1.
        mainDlg.m_cbServer->setCurrentIndex(tc.selected);
        // Neither case expects 9, so a choice that was not stored shows up.
        GameConfig.nServerIndex = 9;
        const CConfigureDlg* seen = nullptr;
        bool modal = false;
        // Queued before the command is sent, because SendCommand does not return until the modal
        // dialog closes. The timer fires inside the dialog's own event loop, finds the dialog
        // there and closes it.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<CConfigureDlg*>(w);
                if (d && d->isVisible()) {
                    seen = d;
                    modal = d->isModal() && d->parentWidget() == &mainDlg;
                    QTest::keyClick(d, Qt::Key_Escape);
                    // If Esc did not end the dialog it is closed by force, so that the test fails
                    // instead of hanging.
                    if (!d->IsEnded())
                        d->EndDialog(kStuck);
                }
            }
        });
        mainDlg.SendCommand(1004);
        EXPECT_NE(seen, nullptr);
        EXPECT_TRUE(modal);
        EXPECT_EQ(GameConfig.nServerIndex, tc.stored);
        // Esc saves nothing, so the value in the file comes from the save made before the dialog
        // opened. Here -1 is stored as the bytes FF FF.
        EXPECT_EQ(ConfigField(ConfigBin(), 5), tc.stored);
    }
    g_pLauncherDlg = nullptr;
    CORVUpgradeDlg::s_openConfigDialog = nullptr;
}

}  // namespace
