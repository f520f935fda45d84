// Opens the configuration dialog on a real X server and saves what the server shows
// of it as a PNG (the path is the only argument).
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstring>

#include "config/gameconfig.h"
#include "configdlg/configuredlg.h"
#include "tests/configdlg/dialogtest.h"
#include "tests/support/testsupport.h"

namespace {

void SetEntry(char (*names)[kTextSize], char (*files)[kTextSize], int i, const char* name,
              const char* file) {
    std::snprintf(names[i], kTextSize, "%s", name);
    std::snprintf(files[i], kTextSize, "%s", file);
}

// True when the picture has more than a handful of colours (something was drawn).
bool LooksDrawn(const QImage& img) {
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); y += 3) {
        for (int x = 0; x < img.width(); x += 3)
            colours.insert(img.pixel(x, y));
    }
    return colours.size() > 8;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s out.png\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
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
    auto& c = GameConfig;
    SetEntry(c.szMusicName, c.szMusicFile, 0, "intro", "/home/player/music/intro.mp3");
    SetEntry(c.szMusicName, c.szMusicFile, 1, "town", "/home/player/music/town.mp3");
    SetEntry(c.szMusicName, c.szMusicFile, 2, "battle", "/home/player/music/battle.mp3");
    c.nMusicCount = 3;
    SetEntry(c.szSoundName, c.szSoundFile, 0, "click", "/home/player/sfx/click.wav");
    c.nSoundCount = 1;
    c.nResolution = 3;

    CConfigureDlg dialog;
    bool ok = false;
    configdlg_test::RunModal(dialog, [&] {
        if (!QTest::qWaitForWindowExposed(&dialog))
            return;
        configdlg_test::ClickRow(dialog.Item<QListWidget>(kIdMusicFiles), 1);
        QTest::qWait(300);
        const QImage shot = dialog.screen()->grabWindow(dialog.winId()).toImage();
        QDir().mkpath(QFileInfo(out).absolutePath());
        ok = shot.size() == dialog.size() && LooksDrawn(shot) && shot.save(out, "PNG");
        std::fprintf(stderr, "%dx%d -> %s: %s\n", shot.width(), shot.height(), qPrintable(out),
                     ok ? "saved" : "FAILED");
        dialog.OnCancel();
    });
    ResetGameConfig();
    return ok ? 0 : 1;
}
