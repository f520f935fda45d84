// The real launcher under Xvfb as a player meets it when the server is slow or gone:
// Retry in the failure's box brings the update to its end once the server is back,
// a download's status line gives its speed and time left, and a pre-load of the next
// update shows its line and gives way at once to Start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "app/skin.h"
#include "publish/preloadset.h"
#include "publish/publishset.h"
#include "publish/secretkey.h"
#include "tests/app/apptestsupport.h"
#include "tests/app/xvfb.h"
#include "trust/publisherkey.h"

namespace {

// A port nothing listens on now, for a server started later.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// slow_server.py over `dir`: files named *slow* trickle out at 80 KB/s.
class SlowServer {
  public:
    // port 0: any free port.
    bool Start(const std::string& dir, int port = 0) {
        process_.start("python3",
                       {"-u", ORV_SLOW_SERVER, QString::fromStdString(dir), QString::number(port)});
        if (!process_.waitForReadyRead(10000))
            return false;
        port_ = QString(process_.readLine()).section(' ', 1).trimmed().toInt();
        return port_ > 0;
    }
    // Waits until a request for a path holding `name` came; false after `ms`.
    bool WaitForRequest(const std::string& name, int ms) {
        for (int i = 0; i < ms / 100 && seen_.find(name) == std::string::npos; ++i) {
            process_.waitForReadyRead(100);
            seen_ += process_.readAll().toStdString();
        }
        return seen_.find(name) != std::string::npos;
    }
    // Ends the server at once, as a server that goes down does.
    void Kill() {
        process_.kill();
        process_.waitForFinished(5000);
        seen_.clear();
    }
    int port() const { return port_; }
    ~SlowServer() { Kill(); }

  private:
    QProcess process_;
    int port_ = 0;
    std::string seen_;
};

std::string BaseUrl(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/update_regular6/";
}

class RealLauncherRetry : public apptest::RealLauncherTest {
  protected:
    // The launcher's window, and then the box (any other window of that title).
    apptest::TopLevel WaitForBox(unsigned long window, int timeoutMs) {
        for (int i = 0; i < timeoutMs / 100; ++i) {
            for (const apptest::TopLevel& t : x_->MappedTopLevels()) {
                if (t.id != window && t.title == "ORV Launcher")
                    return t;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return apptest::TopLevel{0, "", 0, 0, 0, 0};
    }
    // Clicks the box's Retry, the left one of the two buttons at its lower right
    // (Close is the right one, about 80 pixels wide at this font).
    void ClickRetry(const apptest::TopLevel& box) {
        x_->Click(box.x + box.width - 137, box.y + box.height - 22);
    }
    bool WaitForVersion(int version, int timeoutMs) {
        for (int i = 0; i < timeoutMs / 100; ++i) {
            if (apptest::ConfigField(dir_, 0) == version)
                return true;
            if (launcher_.state() != QProcess::Running)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// Where the start-up or the worker stops with "Can't connect to download server.",
// the player waits for the server to come back and chooses Retry: the same step
// runs again and the update comes to its end.
TEST_F(RealLauncherRetry, RetryAfterTheServerIsBackCompletesTheUpdate) {
    if (!x_->ok())
        GTEST_SKIP() << "libXtst is not available";
    const std::string slow(200 * 1024, 's');  // 2.5 s at the server's pace
    dir_.Write("www/update_regular6/update1.htm",
               "10050\n10095 data_slow.bin\n10096 sound_b.txt\n");
    dir_.Write("www/update_regular6/data_slow.bin", slow);
    dir_.Write("www/update_regular6/sound_b.txt", "b");
    const std::string www = dir_.path() + "/www";

    struct Case {
        const char* name;
        bool downAtStart;  // else the server goes down in the middle of data_slow.bin
    };
    for (const Case& c : {Case{"server down at start", true}, Case{"server gone mid-run", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.File("data"));
        std::filesystem::remove_all(dir_.File("sound"));
        apptest::WriteConfigBin(dir_, 10094);
        SlowServer server;
        int port = FreePort();
        if (!c.downAtStart) {
            ASSERT_TRUE(server.Start(www));
            port = server.port();
        }
        apptest::WriteSettings(dir_, BaseUrl(port), "Version %d.%03d");

        ASSERT_TRUE(StartLauncher());
        const apptest::TopLevel window = x_->WaitForWindow("ORV Launcher", 614, 515, 20000);
        ASSERT_NE(window.id, 0u) << launcher_.readAllStandardError().toStdString();
        if (!c.downAtStart) {
            ASSERT_TRUE(server.WaitForRequest("data_slow.bin", 20000));
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            server.Kill();
        }
        const apptest::TopLevel box = WaitForBox(window.id, 30000);
        ASSERT_NE(box.id, 0u) << "no box with Retry";
        EXPECT_EQ(apptest::ConfigField(dir_, 0), 10094);

        ASSERT_TRUE(server.Start(www, port));
        ClickRetry(box);
        ASSERT_TRUE(WaitForVersion(10096, 30000))
            << "version " << apptest::ConfigField(dir_, 0) << ", launcher "
            << (launcher_.state() == QProcess::Running ? "running" : "ended");
        EXPECT_TRUE(dir_.Read("data/slow.bin") == slow);
        EXPECT_EQ(dir_.Read("sound/b.txt"), "b");
        launcher_.kill();
        launcher_.waitForFinished(5000);
    }
}

// With the retry waits a player has (2, 4 and 8 s): a server that goes down in the
// middle of a file and is back 3 s later costs no box, the file resuming where its
// kept part ends; one that stays down brings the box after the last retry, its
// line naming the drop.
TEST_F(RealLauncherRetry, ADropIsTriedAgainWithoutABoxAndOneThatStaysDownIsToldAsTheDrop) {
    if (!x_->ok())
        GTEST_SKIP() << "libXtst is not available";
    std::string slow;
    for (int i = 0; slow.size() < 1200 * 1024; ++i)
        slow += "block " + std::to_string(i) + "\n";  // 15 s at the server's pace
    dir_.Write("www/update_regular6/update1.htm", "10050\n10095 data_slow.bin\n");
    dir_.Write("www/update_regular6/data_slow.bin", slow);
    const std::string www = dir_.path() + "/www";

    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "back after 3 s" : "stays down");
        std::filesystem::remove_all(dir_.File("data"));
        std::filesystem::remove(dir_.File("orv-launcher.log"));
        apptest::WriteConfigBin(dir_, 10094);
        SlowServer server;
        ASSERT_TRUE(server.Start(www));
        const int port = server.port();
        apptest::WriteSettings(dir_, BaseUrl(port), "Version %d.%03d");
        // The player's waits where the server comes back; shorter ones where it does
        // not (what is shown does not depend on their length).
        ASSERT_TRUE(StartLauncher(
            {back ? "ORV_RETRY_WAITS_MS=2000,4000,8000" : "ORV_RETRY_WAITS_MS=500,1000,2000"}));
        const apptest::TopLevel window = x_->WaitForWindow("ORV Launcher", 614, 515, 20000);
        ASSERT_NE(window.id, 0u) << launcher_.readAllStandardError().toStdString();
        ASSERT_TRUE(server.WaitForRequest("data_slow.bin", 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        server.Kill();
        if (back) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            ASSERT_TRUE(server.Start(www, port));
            ASSERT_TRUE(WaitForVersion(10095, 40000))
                << "version " << apptest::ConfigField(dir_, 0);
            EXPECT_EQ(WaitForBox(window.id, 100).id, 0u) << "a box came";
            EXPECT_TRUE(dir_.Read("data/slow.bin") == slow);
            const std::string log = dir_.Read("orv-launcher.log");
            EXPECT_NE(log.find("trying again in 2000 ms (retry 1 of 3)"), std::string::npos) << log;
            EXPECT_NE(log.find("resuming at"), std::string::npos) << log;
            EXPECT_EQ(log.find("offered to retry"), std::string::npos) << log;
        } else {
            const apptest::TopLevel box = WaitForBox(window.id, 30000);
            ASSERT_NE(box.id, 0u) << "no box after the retries";
            const std::string log = dir_.Read("orv-launcher.log");
            EXPECT_NE(log.find("trying again in 2000 ms (retry 3 of 3)"), std::string::npos) << log;
            const std::regex offered(
                "offered to retry: Can't connect to download server\\. / data_slow\\.bin: the "
                "connection dropped after [0-9.]+ (KB )?of 1\\.2 MB; then 127\\.0\\.0\\.1 refused "
                "the "
                "connection, after 3 retries");
            EXPECT_TRUE(std::regex_search(log, offered)) << log;
            EXPECT_EQ(apptest::ConfigField(dir_, 0), 10094);
        }
        launcher_.kill();
        launcher_.waitForFinished(5000);
    }
}

// The status line as the window draws it, read back from a screenshot: starting at
// its left end, each next character is the one whose rendering (with the text read
// so far, in the window's own font and colours) matches the picture best. Ends
// where no character matches.
std::string ReadStatusLine(const QImage& shot, QPoint at) {
    static const std::string kChars =
        " 0123456789./:-()_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const QFont font = MakeStatusFont();
    const QFontMetrics fm(font);
    const int height = fm.height();
    auto render = [&](const QString& text, int width) {
        QImage img(width, height, QImage::Format_RGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        p.setFont(font);
        p.setPen(QColor(128, 128, 128));
        p.drawText(QRect(0, 0, width, height), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   text);
        return img;
    };
    std::string text;
    while (text.size() < 120) {
        const int from = fm.horizontalAdvance(QString::fromStdString(text));
        double best = 1e9;
        char bestChar = 0;
        for (char c : kChars) {
            const QString candidate = QString::fromStdString(text + c);
            const int to = fm.horizontalAdvance(candidate);
            if (to <= from || at.x() + to > shot.width())
                continue;
            const QImage img = render(candidate, to);
            double diff = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = from; x < to; ++x) {
                    const QColor a = img.pixelColor(x, y);
                    const QColor b = shot.pixelColor(at.x() + x, at.y() + y);
                    diff += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                            std::abs(a.blue() - b.blue());
                }
            }
            diff /= 3.0 * height * (to - from);
            if (diff < best) {
                best = diff;
                bestChar = c;
            }
        }
        if (bestChar == 0 || best > 10)
            break;
        text += bestChar;
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Mid-download the window's status line gives the file's path, bytes of its size,
// speed and time left; the screenshot is kept in artifacts/ of the build.
TEST_F(RealLauncherRetry, StatusLineShowsSpeedAndTimeLeftMidDownload) {
    // With a notice page the window takes the notice layout: the status line above
    // the bars.
    dir_.Write("www/notice.html", "<html><body style='background:#1e5a3c'>News</body></html>");
    dir_.Write("Launcher.hat", "<html><body style='background:#000'>local</body></html>");
    dir_.Write("www/update_regular6/data_slow.bin", std::string(800 * 1024, 's'));  // 10 s
    SlowServer server;
    ASSERT_TRUE(server.Start(dir_.path() + "/www"));
    dir_.Write("www/update_regular6/update1.htm",
               "10050\nNOTIC 1 1 http://127.0.0.1:" + std::to_string(server.port()) +
                   "/notice.html\n10095 data_slow.bin\n");
    apptest::WriteSettings(dir_, BaseUrl(server.port()));
    apptest::WriteConfigBin(dir_, 10094);

    ASSERT_TRUE(StartLauncher());
    ASSERT_TRUE(server.WaitForRequest("data_slow.bin", 20000));
    const apptest::TopLevel window = x_->WaitForWindow("ORV Launcher", 614, 467, 20000);
    ASSERT_NE(window.id, 0u) << launcher_.readAllStandardError().toStdString();
    // The worker's own text for a timer tick, then the numbers on the next ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_EQ(launcher_.state(), QProcess::Running);

    const std::string shot = std::string(ORV_ARTIFACT_DIR) + "/launcher_downloading.png";
    std::filesystem::create_directories(ORV_ARTIFACT_DIR);
    const QString display = QString::fromStdString(xvfb_.display());
    QProcess import;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    import.setProcessEnvironment(env);
    import.start(
        "import",
        {"-display", display, "-window", "root", "-crop",
         QString("%1x%2+%3+%4").arg(window.width).arg(window.height).arg(window.x).arg(window.y),
         "+repage", QString::fromStdString(shot)});
    ASSERT_TRUE(import.waitForFinished(20000));
    std::printf("screenshot: %s\n", shot.c_str());
    const QImage img(QString::fromStdString(shot));
    ASSERT_EQ(img.size(), QSize(window.width, window.height));

    // The notice layout's status line: 62 pixels above the window's lower edge, at x 125.
    const std::string line = ReadStatusLine(img, QPoint(125, window.height - 62));
    std::printf("status line: %s\n", line.c_str());
    const std::regex expected(
        R"(data/slow\.bin  (\d+\.\d) / 800\.0 KB  (\d+\.\d) KB/s  0:(\d\d) left)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, expected)) << line;
    // About 3 s of 10 at 80 KB/s.
    EXPECT_GT(std::stod(m[1].str()), 80.0);
    EXPECT_LT(std::stod(m[1].str()), 600.0);
    EXPECT_GT(std::stod(m[2].str()), 40.0);
    EXPECT_LT(std::stod(m[2].str()), 120.0);
    EXPECT_GT(std::stoi(m[3].str()), 1);
}

// The window's status line read back from a screenshot of it, kept as `name` in
// artifacts/ of the build.
std::string ShotOfStatusLine(const std::string& display, const apptest::TopLevel& window,
                             const std::string& name) {
    const std::string shot = std::string(ORV_ARTIFACT_DIR) + "/" + name;
    std::filesystem::create_directories(ORV_ARTIFACT_DIR);
    QProcess import;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    import.setProcessEnvironment(env);
    import.start(
        "import",
        {"-display", QString::fromStdString(display), "-window", "root", "-crop",
         QString("%1x%2+%3+%4").arg(window.width).arg(window.height).arg(window.x).arg(window.y),
         "+repage", QString::fromStdString(shot)});
    if (!import.waitForFinished(20000))
        return {};
    const QImage img(QString::fromStdString(shot));
    if (img.size() != QSize(window.width, window.height))
        return {};
    // The notice layout's status line: 62 pixels above the window's lower edge, at x 125.
    return ReadStatusLine(img, QPoint(125, window.height - 62));
}

// Up to date at 10095 with 10096 announced: the window pre-loads it, its line in
// the status line (the screenshot is kept in artifacts/), and Start pressed
// meanwhile starts the game at once.
TEST_F(RealLauncherRetry, APreloadShowsItsLineAndStartStartsTheGameAtOnce) {
    dir_.Write("www/notice.html", "<html><body style='background:#1e5a3c'>News</body></html>");
    SlowServer server;
    ASSERT_TRUE(server.Start(dir_.path() + "/www"));
    const std::string served = dir_.path() + "/www/update_regular6";
    const std::string manifest =
        "10050\nNOTIC 1 1 http://127.0.0.1:" + std::to_string(server.port()) +
        "/notice.html\n10095 sound_a.txt\n";
    dir_.Write("Launcher.hat", "<html><body style='background:#000'>local</body></html>");
    dir_.Write("www/update_regular6/update1.htm", manifest);
    dir_.Write("www/update_regular6/sound_a.txt", "a\n");
    // 2 MB at once, then 400 KB at the slow server's 80 KB/s.
    dir_.Write("www/update_regular6/data_big.bin", std::string(2 << 20, 'b'));
    dir_.Write("www/update_regular6/data_slow.bin", std::string(400 * 1024, 's'));
    dir_.Write("next/update1.htm", manifest + "10096 data_big.bin\n10096 data_slow.bin\n");
    auto key = publish::GenerateSecretKey();
    ASSERT_TRUE(key);
    auto pub = publish::PublicKeyOf(*key);
    ASSERT_TRUE(pub);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(publish::SignServedSet(served, *key, now, now + 86400).problems.empty());
    ASSERT_TRUE(
        publish::PreloadComingSet(served, dir_.File("next/update1.htm"), *key, now, now + 86400, {})
            .problems.empty());
    dir_.Write("publisher.pub", trust::FormatPublicKey(*pub));
    apptest::WriteSettings(dir_, BaseUrl(server.port()));
    apptest::WriteConfigBin(dir_, 10095);
    dir_.Write("ORV.EXE", "#!/bin/sh\necho started > game.tmp\nmv game.tmp game.txt\nsleep 5\n");
    std::filesystem::permissions(dir_.File("ORV.EXE"), std::filesystem::perms::owner_all);

    ASSERT_TRUE(StartLauncher());
    ASSERT_TRUE(server.WaitForRequest("data_slow.bin", 30000));
    const apptest::TopLevel window = x_->WaitForWindow("ORV Launcher", 614, 467, 20000);
    ASSERT_NE(window.id, 0u) << launcher_.readAllStandardError().toStdString();
    // The line is drawn on the window's one-second timer: read until it is there.
    const std::regex expected(R"(Pre-loading the next update: (\d+) / 3 MB)");
    std::string line;
    std::smatch m;
    for (int i = 0; i < 20 && !std::regex_match(line, m, expected); ++i)
        line = ShotOfStatusLine(xvfb_.display(), window, "launcher_preloading.png");
    std::printf("status line: %s\n", line.c_str());
    ASSERT_TRUE(std::regex_match(line, m, expected)) << line;
    EXPECT_EQ(m[1].str(), "2");
    ASSERT_FALSE(dir_.Exists("game.txt"));

    // Start, on the Start button of the notice layout (15, 398, 98 x 56).
    const auto pressed = std::chrono::steady_clock::now();
    x_->Click(window.x + 64, window.y + 426);
    while (!dir_.Exists("game.txt") &&
           std::chrono::steady_clock::now() - pressed < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    ASSERT_TRUE(dir_.Exists("game.txt")) << launcher_.readAllStandardError().toStdString();
    std::printf("game started %.2f s after Start\n", took);
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(launcher_.waitForFinished(15000));
    EXPECT_EQ(apptest::ConfigField(dir_, 0), 10095);
}

}  // namespace
