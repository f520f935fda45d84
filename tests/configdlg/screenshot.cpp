// Opens the configuration dialog on a real X server, saves what the server shows of
// it as a PNG and, given the committed picture, compares the two region by region.
//
//   configdlg_screenshot OUT.png [REFERENCE.png]
//
// Exit status 0 when the shot was taken and every region matches; on a mismatch
// OUT-diff.png marks the regions that differ.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstring>

#include "config/gameconfig.h"
#include "configdlg/configuredlg.h"
#include "tests/configdlg/dialogtest.h"
#include "tests/configdlg/screencompare.h"
#include "tests/support/testsupport.h"

namespace {

// Fills slot i of two parallel arrays, so a name and its file share one index. snprintf cuts text
// at kTextSize - 1 characters and still ends it with a zero; the caller keeps i inside both
// arrays.
void SetEntry(char (*names)[kTextSize], char (*files)[kTextSize], int i, const char* name,
              const char* file) {
    std::snprintf(names[i], kTextSize, "%s", name);
    std::snprintf(files[i], kTextSize, "%s", file);
}

// The settings on show: three tunes with the second one picked, one sound, 1366 x 768.
void FillSettings() {
    auto& c = GameConfig;
    SetEntry(c.szMusicName, c.szMusicFile, 0, "intro", "/home/player/music/intro.mp3");
    SetEntry(c.szMusicName, c.szMusicFile, 1, "town", "/home/player/music/town.mp3");
    SetEntry(c.szMusicName, c.szMusicFile, 2, "battle", "/home/player/music/battle.mp3");
    // The count has to cover exactly the slots filled above, 0 to 2; the sound count below follows
    // the same rule with slot 0.
    c.nMusicCount = 3;
    SetEntry(c.szSoundName, c.szSoundFile, 0, "click", "/home/player/sfx/click.wav");
    c.nSoundCount = 1;
    c.nResolution = 3;
}

}  // namespace

// Returns 2 for a wrong argument count and 1 for any later failure, a region that differs
// included.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT.png [REFERENCE.png]\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString reference = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // QApplication removes the options it recognises from argc and argv, so both paths are copied
    // out before it is built.
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "needs an X server (QT_QPA_PLATFORM=xcb), got %s\n",
                     qPrintable(QGuiApplication::platformName()));
        return 1;
    }

    testing_support::ScratchInstallDir dir;
    ResetGameConfig();
    if (!LoadGameConfig())
        return 1;
    FillSettings();

    CConfigureDlg dialog;
    QImage shot;
    // The callback runs while the dialog is open and hands the picture out through `shot`. If the
    // window is never exposed, `shot` stays null and the check after the loop reports it.
    configdlg_test::RunModal(dialog, [&] {
        if (!QTest::qWaitForWindowExposed(&dialog))
            return;
        // Rows count from 0, so row 1 is town.mp3, the pick the committed picture shows.
        configdlg_test::ClickRow(dialog.Item<QListWidget>(kIdMusicFiles), 1);
        // Keeps the event loop running so that the new selection is painted and reaches the server
        // before the grab.
        QTest::qWait(300);
        shot = dialog.screen()->grabWindow(dialog.winId()).toImage();
        dialog.OnCancel();
    });
    ResetGameConfig();

    QDir().mkpath(QFileInfo(out).absolutePath());
    // The tests run in this order, so nothing is written unless the shot has the dialog's own
    // size. At a device pixel ratio of 2, a 516x386 dialog would give a 1032x772 shot and stop
    // here.
    if (shot.isNull() || shot.size() != dialog.size() || !shot.save(out, "PNG")) {
        std::fprintf(stderr, "no screenshot of the %dx%d dialog saved to %s\n", dialog.width(),
                     dialog.height(), qPrintable(out));
        return 1;
    }
    std::fprintf(stderr, "%dx%d -> %s\n", shot.width(), shot.height(), qPrintable(out));
    if (reference.isEmpty())
        return 0;

    const QImage expected(reference);
    if (expected.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(reference));
        return 1;
    }
    // Compare skips pixels that lie outside either picture, so a smaller picture would simply have
    // less compared and might pass. Equal sizes are therefore required first.
    if (expected.size() != shot.size()) {
        std::fprintf(stderr, "the dialog is %dx%d, the committed picture %dx%d\n", shot.width(),
                     shot.height(), expected.width(), expected.height());
        return 1;
    }
    const std::vector<screencompare::Verdict> verdicts =
        screencompare::Compare(shot, expected, screencompare::ConfigureDialogRegions());
    bool same = true;
    for (const auto& v : verdicts) {
        std::fprintf(stderr, "%-40s %4d of %4d pixels differ (at most %d)%s\n", v.region.name,
                     v.differing, v.region.rect.width() * v.region.rect.height(), v.region.allowed,
                     v.Matches() ? "" : "  DIFFERS");
        same = same && v.Matches();
    }
    if (!same) {
        // completeBaseName drops just the last suffix: shots/a.b.png gives shots/a.b-diff.png.
        const QString diff =
            QFileInfo(out).path() + "/" + QFileInfo(out).completeBaseName() + "-diff.png";
        screencompare::MarkDifferences(shot, expected, verdicts).save(diff, "PNG");
        std::fprintf(stderr, "differs from %s; see %s\n", qPrintable(reference), qPrintable(diff));
        return 1;
    }
    return 0;
}
