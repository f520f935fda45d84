// The dialog layer: templates, data exchange, handler table, modal run and its
// ends, calls marshalled to the UI thread.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <atomic>
#include <thread>

#include "app/dialogframework.h"
#include "app/workerthreads.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/runmodal.h"

using dialogtest::RunModal;
using dlg::ControlKind;

namespace {

// Positions and sizes are in dialog units. A radio group runs from a button with kGroupStart to
// the next such button, so 10 to 12 form one group and 20 to 21 another; without the flag on 20
// all five would be one group. Label 80 has no flags at all and so starts hidden.
const dlg::ControlTemplate kControls[] = {
    {10, ControlKind::kRadioButton, "A", 5, 5, 40, 10, dlg::kVisible | dlg::kGroupStart},
    {11, ControlKind::kRadioButton, "B", 5, 15, 40, 10, dlg::kVisible},
    {12, ControlKind::kRadioButton, "C", 5, 25, 40, 10, dlg::kVisible},
    {20, ControlKind::kRadioButton, "X", 60, 5, 40, 10, dlg::kVisible | dlg::kGroupStart},
    {21, ControlKind::kRadioButton, "Y", 60, 15, 40, 10, dlg::kVisible},
    {30, ControlKind::kTrackbar, "", 5, 40, 100, 12, dlg::kVisible | dlg::kTabStop},
    {40, ControlKind::kDropList, "", 5, 60, 80, 100, dlg::kVisible | dlg::kTabStop},
    {50, ControlKind::kPushButton, "Go", 5, 80, 40, 14, dlg::kVisible | dlg::kTabStop},
    {60, ControlKind::kCheckBox, "Check", 60, 80, 40, 10, dlg::kVisible},
    {70, ControlKind::kProgressBar, "", 5, 100, 100, 8, dlg::kVisible},
    {80, ControlKind::kLabel, "hidden", 5, 110, 100, 8, 0},
};
// 150 by 130 units make a window of 300 by 243 pixels: 150 * 2, and 130 * 15 / 8 = 243.75 cut to
// 243.
const dlg::DialogTemplate kTemplate = {150, 130, "Test", false, kControls};

// The public members are the values exchanged with the controls and the counters raised by the
// handlers. A test sets them before the modal run, which loads them into the controls, and reads
// them again afterwards.
class TestDlg : public dlg::CDialog {
  public:
    TestDlg() : CDialog(kTemplate) { SetHandlerTable(kHandlers); }

    // Radio values are indexes within the group, counted from 0: first = 1 selects button 11,
    // second = -1 selects none.
    int first = 1, second = -1, slider = 42, checked = 1;
    std::string combo = "two";
    QComboBox* box = nullptr;
    int clicks = 0, selections = 0, oks = 0;
    // Runs as the last step of OnInitDialog, when the controls already hold the members' values
    // and the dialog is not yet shown.
    std::function<void()> onInit;

    void OnGo() { ++clicks; }
    void OnPick() { ++selections; }
    // The base call saves the controls into the members and ends the dialog; without it the Enter
    // cases of KeysAndClose would not end with kIdOk.
    void OnOK() override {
        ++oks;
        CDialog::OnOK();
    }

  protected:
    bool OnInitDialog() override {
        box = Item<QComboBox>(40);
        // The items must be there before CDialog::OnInitDialog loads the members: in a still empty
        // box the text "two" would match nothing and could not be selected.
        box->addItems({"one", "two", "three"});
        CDialog::OnInitDialog();
        if (onInit)
            onInit();
        return true;
    }
    // One list serves both directions: UpdateData(false) loads members into controls,
    // UpdateData(true) saves controls into members. A radio group is named by the id of its first
    // button.
    void DoDataExchange(dlg::DataExchange& dx) override {
        dx.RadioGroup(10, first);
        dx.RadioGroup(20, second);
        dx.Trackbar(30, slider);
        dx.ComboText(40, combo);
        dx.Check(60, checked);
    }

  private:
    static const dlg::Handler<TestDlg> kHandlers[2];
};

const dlg::Handler<TestDlg> TestDlg::kHandlers[2] = {
    {50, dlg::Notify::kClicked, &TestDlg::OnGo},
    {40, dlg::Notify::kSelChange, &TestDlg::OnPick},
};

// Horizontal units count 8/4 pixels, vertical ones 15/8, with the multiplication first: 7 * 15 / 8
// = 105 / 8 = 13, where dividing first would give 0.
TEST(DialogUnits, EightByFifteenCell) {
    EXPECT_EQ(dlg::DluToPixelX(307), 614);
    EXPECT_EQ(dlg::DluToPixelY(275), 515);  // 515.625, integer division
    EXPECT_EQ(dlg::DluToPixelY(234), 438);
    EXPECT_EQ(dlg::DluToPixelY(8), 15);
    EXPECT_EQ(dlg::DluToPixelY(7), 13);
}

TEST(Dialog, TemplateBuildsControlsByIdInDialogUnits) {
    TestDlg d;
    ASSERT_TRUE(d.Create());
    EXPECT_EQ(d.size(), QSize(300, 243));
    ASSERT_NE(d.Item<QSlider>(30), nullptr);
    // Each value is converted and cut by itself: x 5 to 10, y 40 to 75, width 100 to 200, height
    // 12 to 22 (22.5).
    EXPECT_EQ(d.GetDlgItem(30)->geometry(), QRect(10, 75, 200, 22));
    EXPECT_EQ(d.Item<QSlider>(30)->maximum(), 100);
    EXPECT_EQ(d.GetDlgItem(999), nullptr);
    EXPECT_EQ(d.Item<QComboBox>(30), nullptr);  // wrong kind
    // isVisibleTo tells whether a control would show along with its dialog, so the check works
    // although the dialog itself was only created.
    EXPECT_FALSE(d.GetDlgItem(80)->isVisibleTo(&d));
    EXPECT_TRUE(d.GetDlgItem(50)->isVisibleTo(&d));
}

TEST(Dialog, DataExchangeLoadsAndSavesBothWays) {
    TestDlg d;
    d.first = 2;
    d.second = -1;
    // All checks run inside the initialisation, right after the first load; EndDialog(7) at the
    // end makes DoModal return without waiting for a user.
    d.onInit = [&] {
        // Loading put the members into the controls.
        EXPECT_TRUE(d.Item<QRadioButton>(12)->isChecked());
        EXPECT_FALSE(d.Item<QRadioButton>(20)->isChecked());
        EXPECT_FALSE(d.Item<QRadioButton>(21)->isChecked());
        EXPECT_EQ(d.Item<QSlider>(30)->value(), 42);
        EXPECT_EQ(d.box->currentText(), "two");

        // The user changes everything; saving reads it back.
        d.Item<QRadioButton>(10)->setChecked(true);
        d.Item<QRadioButton>(21)->setChecked(true);
        d.Item<QSlider>(30)->setValue(77);
        d.box->setCurrentIndex(2);
        d.Item<QAbstractButton>(60)->setChecked(false);
        d.UpdateData(true);
        EXPECT_EQ(d.first, 0);
        EXPECT_EQ(d.second, 1);
        EXPECT_EQ(d.slider, 77);
        EXPECT_EQ(d.combo, "three");
        EXPECT_EQ(d.checked, 0);

        // Loading -1 empties a group; an unknown combo text leaves the selection.
        d.first = -1;
        d.combo = "none such";
        d.UpdateData(false);
        for (int id : {10, 11, 12})
            EXPECT_FALSE(d.Item<QRadioButton>(id)->isChecked()) << id;
        EXPECT_EQ(d.box->currentText(), "three");
        // This also saves "three" over "none such" in combo, so the empty text expected below can
        // only come from the cleared selection.
        d.UpdateData(true);
        EXPECT_EQ(d.first, -1);

        // Nothing selected in the combo box saves an empty text.
        d.box->setCurrentIndex(-1);
        d.UpdateData(true);
        EXPECT_EQ(d.combo, "");
        d.EndDialog(7);
    };
    EXPECT_EQ(d.DoModal(), 7);
}

TEST(Dialog, HandlerTableRoutesNotificationsById) {
    TestDlg d;
    const int result = RunModal(d, [&] {
        QTest::mouseClick(d.GetDlgItem(50), Qt::LeftButton);
        // Qt sends activated when a user picks an entry, while a change made by code does not, so
        // the test emits it itself.
        emit d.box->activated(1);
        d.SendNotify(40, dlg::Notify::kSelChange);
        d.SendNotify(50, dlg::Notify::kSelChange);  // not in the table: nothing
        EXPECT_FALSE(d.IsEnded());
        d.SendCommand(dlg::kIdCancel);
    });
    EXPECT_EQ(d.clicks, 1);
    // One from the activated signal, one from the direct SendNotify for control 40; the one for
    // button 50 adds nothing.
    EXPECT_EQ(d.selections, 2);
    EXPECT_EQ(result, dlg::kIdCancel);
}

TEST(Dialog, KeysAndClose) {
    struct Case {
        const char* name;
        std::function<void(TestDlg&)> act;
        int result;
        int oks;
    };
    const Case cases[] = {
        {"escape", [](TestDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, dlg::kIdCancel, 0},
        {"enter without a focused button",
         [](TestDlg& d) {
             // The trackbar takes the focus so that no push button has it and Enter means OK.
             d.GetDlgItem(30)->setFocus();
             QTest::keyClick(&d, Qt::Key_Return);
         },
         dlg::kIdOk, 1},
        // Only a push button takes Enter for itself.
        {"enter on a radio button",
         [](TestDlg& d) {
             d.GetDlgItem(11)->setFocus();
             QTest::keyClick(&d, Qt::Key_Return);
         },
         dlg::kIdOk, 1},
        {"enter on a check box",
         [](TestDlg& d) {
             d.GetDlgItem(60)->setFocus();
             QTest::keyClick(&d, Qt::Key_Return);
         },
         dlg::kIdOk, 1},
        {"window closed", [](TestDlg& d) { d.close(); }, dlg::kIdCancel, 0},
    };
    for (const auto& c : cases) {
        TestDlg d;
        d.slider = 5;
        // The slider moves from the loaded 5 to 60 before the dialog is ended, so the member tells
        // afterwards whether the controls were saved.
        const int result = RunModal(d, [&] {
            d.Item<QSlider>(30)->setValue(60);
            c.act(d);
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(d.oks, c.oks) << c.name;
        // OnOK saved the controls first; the other ends did not.
        EXPECT_EQ(d.slider, c.oks ? 60 : 5) << c.name;
    }
}

TEST(Dialog, EndedOrQuitDuringInitialisationNeverShows) {
    TestDlg ended;
    ended.onInit = [&] { ended.EndDialog(0); };
    EXPECT_EQ(ended.DoModal(), 0);
    EXPECT_FALSE(ended.isVisible());

    TestDlg quit;
    quit.onInit = [&] { quit.PostQuit(1); };
    // A quit gives DoModal the fixed result kModalQuit and keeps its own code in QuitCode, whereas
    // EndDialog's value is returned directly.
    EXPECT_EQ(quit.DoModal(), dlg::kModalQuit);
    EXPECT_EQ(quit.QuitCode(), 1);
    EXPECT_FALSE(quit.isVisible());
}

TEST(Dialog, ProgressPositionIsClampedToTheRange) {
    TestDlg d;
    ASSERT_TRUE(d.Create());
    QWidget* bar = d.GetDlgItem(70);
    dlg::SetProgressRange(bar, 0, 32);
    // QProgressBar ignores a value outside its range, so SetProgressPos has to clamp: 100 becomes
    // 32 here, fits once the range reaches 150, and -3 becomes 0.
    dlg::SetProgressPos(bar, 100);
    EXPECT_EQ(d.Item<QProgressBar>(70)->value(), 32);
    dlg::SetProgressRange(bar, 0, 150);
    dlg::SetProgressPos(bar, 100);
    EXPECT_EQ(d.Item<QProgressBar>(70)->value(), 100);
    dlg::SetProgressPos(bar, -3);
    EXPECT_EQ(d.Item<QProgressBar>(70)->value(), 0);
}

// A worker ends the dialog and has calls run on the UI thread, waiting for each.
TEST(DialogThreads, WorkerCallsRunOnTheUiThreadAndEndTheDialog) {
    TestDlg d;
    std::atomic<bool> ranOnUi{false};
    std::atomic<int> slider{-1};
    const int result = RunModal(d, [&] {
        dlg::BeginWorkerThread([&] {
            dlg::RunOnUiThread(&d, [&] {
                ranOnUi = QThread::currentThread() == d.thread();
                d.Item<QSlider>(30)->setValue(33);
            });
            // The call has run by the time RunOnUiThread returns.
            dlg::RunOnUiThread(&d, [&] { slider = d.Item<QSlider>(30)->value(); });
            // Called straight from the worker, without RunOnUiThread.
            d.EndDialog(5);
        });
        // The UI thread must go on handling events while it waits here, or the worker's calls
        // would never run and the dialog would not end.
        EXPECT_TRUE(apptest::WaitUntil([&] { return d.IsEnded(); }, 5000));
    });
    EXPECT_EQ(result, 5);
    // An ended dialog does not mean a finished worker; it uses this function's locals by reference
    // and must be gone before they are.
    EXPECT_TRUE(dlg::WaitForWorkers(5000));
    EXPECT_TRUE(ranOnUi);
    EXPECT_EQ(slider, 33);
}

TEST(DialogThreads, WaitForWorkersKeepsTheUiThreadServing) {
    TestDlg d;
    ASSERT_TRUE(d.Create());
    std::atomic<bool> done{false};
    dlg::BeginWorkerThread([&] {
        // Would deadlock if the waiting UI thread stopped handling events.
        dlg::RunOnUiThread(&d, [] {});
        done = true;
    });
    EXPECT_TRUE(dlg::WaitForWorkers(5000));
    // Set only after RunOnUiThread has returned, so it shows that the call was served during the
    // wait.
    EXPECT_TRUE(done);
    EXPECT_EQ(dlg::RunningWorkers(), 0);
}

}  // namespace
