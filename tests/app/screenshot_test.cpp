// The real orv-launcher under Xvfb, through a whole update with a notice page:
// a screenshot of the finished window is kept and a few of its pixels checked.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/app/apptestsupport.h"
#include "tests/app/xvfb.h"

using testing_support::ScratchInstallDir;

namespace {

// The notice page's background; the screenshot must show it where the web view is.
const QColor kNoticeColour(0x1e, 0x5a, 0x3c);

bool Near(QColor a, QColor b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QString RunTool(const QString& program, const QStringList& args, const QString& display) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(20000);
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

using LauncherScreenshot = apptest::RealLauncherTest;

TEST_F(LauncherScreenshot, FinishedWindowShowsSkinButtonsBarsStatusAndNotice) {
    dir_.Write("www/notice.html",
               "<!DOCTYPE html><html><body style='margin:0;background:#1e5a3c;color:#fff'>"
               "<h1 style='font:bold 28px serif;padding:20px'>Notice of the realm</h1>"
               "</body></html>");
    apptest::HttpDir server(dir_.path() + "/www");
    dir_.Write("www/update_regular6/update1.htm",
               "10050\nNOTIC 1 1 " + server.Url("notice.html") +
                   "\n10095 data_a.txt\n10096 sound_b.txt\n10097\n");
    dir_.Write("www/update_regular6/data_a.txt", std::string(50000, 'a'));
    dir_.Write("www/update_regular6/sound_b.txt", "b");
    apptest::WriteSettings(dir_, server.Url("update_regular6/"), "Version %d.%03d");
    apptest::WriteConfigBin(dir_, 10094);
    dir_.Write("Launcher.hat", "<html><body style='background:#000'>local</body></html>");

    ASSERT_TRUE(StartLauncher());

    bool finished = false;
    for (int i = 0; i < 300 && !finished && launcher_.state() == QProcess::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = apptest::ConfigField(dir_, 0) == 10097;
    }
    ASSERT_TRUE(finished) << launcher_.readAllStandardError().toStdString();
    // The status line is drawn on the one-second timer; the notice page loads on its own.
    std::this_thread::sleep_for(std::chrono::seconds(4));

    const QString display = QString::fromStdString(xvfb_.display());
    const QString info = RunTool("xwininfo", {"-name", "ORV Launcher"}, display);
    const auto x = QRegularExpression("Absolute upper-left X:\\s+(\\d+)").match(info);
    const auto y = QRegularExpression("Absolute upper-left Y:\\s+(\\d+)").match(info);
    ASSERT_TRUE(x.hasMatch() && y.hasMatch()) << info.toStdString();

    const std::string shot = std::string(ORV_ARTIFACT_DIR) + "/launcher_finished.png";
    std::filesystem::create_directories(ORV_ARTIFACT_DIR);
    RunTool("import",
            {"-display", display, "-window", "root", "-crop",
             QString("614x467+%1+%2").arg(x.captured(1), y.captured(1)), "+repage",
             QString::fromStdString(shot)},
            display);
    launcher_.kill();
    launcher_.waitForFinished(5000);
    std::printf("screenshot: %s\n", shot.c_str());

    QImage img(QString::fromStdString(shot));
    ASSERT_EQ(img.size(), QSize(614, 467));
    // The notice page fills the web view (6, 15, 602 x 373).
    EXPECT_TRUE(Near(img.pixelColor(300, 300), kNoticeColour))
        << img.pixelColor(300, 300).name().toStdString();
    EXPECT_TRUE(Near(img.pixelColor(590, 370), kNoticeColour));
    // The skin's gold frame at the left edge, outside every control.
    const QColor frame = img.pixelColor(0, 420);
    EXPECT_GT(frame.red(), 150);
    EXPECT_GT(frame.green(), 100);
    EXPECT_LT(frame.blue(), 120);
    // The Start button's red face (15, 398, 98 x 56).
    const QColor start = img.pixelColor(30, 440);
    EXPECT_GT(start.red(), start.green() + 40) << start.name().toStdString();
    // Both progress bars full: gold near their right ends.
    for (int row : {433, 448}) {
        const QColor bar = img.pixelColor(430, row);
        EXPECT_GT(bar.red(), 150) << row;
        EXPECT_LT(bar.blue(), 140) << row;
    }
    // The status line "Version 10.097": grey text on black cells at (125, 405).
    int grey = 0, black = 0;
    for (int py = 405; py < 417; ++py) {
        for (int px = 125; px < 220; ++px) {
            const QColor c = img.pixelColor(px, py);
            if (c.red() < 16 && c.green() < 16 && c.blue() < 16)
                ++black;
            else if (Near(c, QColor(128, 128, 128), 40) && std::abs(c.red() - c.blue()) < 12)
                ++grey;
        }
    }
    EXPECT_GT(grey, 30);
    EXPECT_GT(black, 200);
}

// The finished window at a scale factor of 2 against the reference picture (kept
// beside this file), region by region: the skin drawn from the art made at twice
// the size is sharp where the small art stretched would be blurred. Each region's
// mean colour difference must stay under a margin that fonts and anti-aliasing
// stay within. ORV_WRITE_REFERENCE=1 writes the picture taken as the new reference.
class LauncherScreenshot2x : public apptest::RealLauncherTest {
  protected:
    LauncherScreenshot2x() : RealLauncherTest(1600, 1200) {}
};

// Mean absolute difference per channel over `r` (0..255).
double MeanDifference(const QImage& a, const QImage& b, QRect r) {
    double sum = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                   std::abs(p.blue() - q.blue());
        }
    }
    return sum / (3.0 * r.width() * r.height());
}

TEST_F(LauncherScreenshot2x, FinishedWindowAtScaleTwoMatchesTheReferenceByRegions) {
    dir_.Write("www/notice.html",
               "<!DOCTYPE html><html><body style='margin:0;background:#1e5a3c'></body></html>");
    apptest::HttpDir server(dir_.path() + "/www");
    dir_.Write("www/update_regular6/update1.htm",
               "10050\nNOTIC 1 1 " + server.Url("notice.html") + "\n10095 data_a.txt\n10097\n");
    dir_.Write("www/update_regular6/data_a.txt", std::string(50000, 'a'));
    apptest::WriteSettings(dir_, server.Url("update_regular6/"), "Version %d.%03d");
    apptest::WriteConfigBin(dir_, 10094);
    dir_.Write("Launcher.hat", "<html><body style='background:#000'>local</body></html>");

    ASSERT_TRUE(StartLauncher({"QT_SCALE_FACTOR=2"}));
    bool finished = false;
    for (int i = 0; i < 300 && !finished && launcher_.state() == QProcess::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = apptest::ConfigField(dir_, 0) == 10097;
    }
    ASSERT_TRUE(finished) << launcher_.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(4));

    const QString display = QString::fromStdString(xvfb_.display());
    const QString info = RunTool("xwininfo", {"-name", "ORV Launcher"}, display);
    const auto x = QRegularExpression("Absolute upper-left X:\\s+(\\d+)").match(info);
    const auto y = QRegularExpression("Absolute upper-left Y:\\s+(\\d+)").match(info);
    ASSERT_TRUE(x.hasMatch() && y.hasMatch()) << info.toStdString();
    const std::string shot = std::string(ORV_ARTIFACT_DIR) + "/launcher_finished_2x.png";
    std::filesystem::create_directories(ORV_ARTIFACT_DIR);
    RunTool("import",
            {"-display", display, "-window", "root", "-crop",
             QString("1228x934+%1+%2").arg(x.captured(1), y.captured(1)), "+repage",
             QString::fromStdString(shot)},
            display);
    launcher_.kill();
    launcher_.waitForFinished(5000);
    std::printf("screenshot: %s\n", shot.c_str());
    const QImage img(QString::fromStdString(shot));
    ASSERT_EQ(img.size(), QSize(1228, 934));
    if (qEnvironmentVariableIsSet("ORV_WRITE_REFERENCE"))
        img.save(QStringLiteral(ORV_REFERENCE_2X));
    const QImage reference(QStringLiteral(ORV_REFERENCE_2X));
    ASSERT_EQ(reference.size(), img.size());

    // Regions in the window's own (unscaled) coordinates.
    struct Region {
        const char* name;
        QRect area;
    };
    const Region regions[] = {
        {"title strip", QRect(0, 0, 614, 15)},
        {"frame left of the buttons", QRect(0, 388, 14, 79)},
        {"frame below the notice", QRect(120, 388, 380, 14)},
        {"Start button", QRect(15, 398, 98, 56)},
        {"Config and Close buttons", QRect(452, 426, 152, 30)},
        {"progress bars", QRect(158, 425, 232, 30)},
        {"status strip", QRect(125, 403, 110, 16)},
    };
    for (const Region& r : regions) {
        const QRect area(r.area.topLeft() * 2, r.area.size() * 2);
        const double diff = MeanDifference(img, reference, area);
        std::printf("%-28s mean difference %5.2f\n", r.name, diff);
        EXPECT_LT(diff, 4.0) << r.name;
    }
}

// A start-up message waits for the player while the timer shows the launcher window
// every second; the box must stay above that window, also where no window manager
// keeps it there, or the launcher looks frozen.
TEST_F(LauncherScreenshot, StartUpMessageStaysAboveTheWindow) {
    if (!x_->ok())
        GTEST_SKIP() << "libXtst is not available";
    apptest::WriteSettings(dir_, apptest::kDeadServer);
    apptest::WriteConfigBin(dir_, 10094);
    dir_.Write("Launcher.hat", "<html><body style='background:#000'>local</body></html>");

    ASSERT_TRUE(StartLauncher());
    const apptest::TopLevel window = x_->WaitForWindow("ORV Launcher", 614, 515, 20000);
    ASSERT_NE(window.id, 0u) << launcher_.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two timer ticks

    int windowAt = -1, boxAt = -1;
    const auto tops = x_->MappedTopLevels();
    for (int i = 0; i < static_cast<int>(tops.size()); ++i) {
        if (tops[i].id == window.id)
            windowAt = i;
        else if (tops[i].title == "ORV Launcher")
            boxAt = i;  // "Can't connect to download server."
    }
    const std::string shot = std::string(ORV_ARTIFACT_DIR) + "/launcher_server_down.png";
    std::filesystem::create_directories(ORV_ARTIFACT_DIR);
    const QString display = QString::fromStdString(xvfb_.display());
    RunTool("import", {"-display", display, "-window", "root", QString::fromStdString(shot)},
            display);
    launcher_.kill();
    launcher_.waitForFinished(5000);
    std::printf("screenshot: %s\n", shot.c_str());
    ASSERT_NE(windowAt, -1);
    ASSERT_NE(boxAt, -1);
    EXPECT_GT(boxAt, windowAt) << "the message box lies below the launcher window";
}

}  // namespace
