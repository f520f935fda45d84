// The web view: a local page by its path as HTML, whatever its extension; what it
// shows instead of a page that cannot be read; links to new windows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <iterator>
#include <vector>

#include "app/webbrowser2.h"
#include "tests/app/apptestsupport.h"

namespace {

QString PlainText(QWebEngineView* view) {
    QString text;
    bool done = false;
    view->page()->toPlainText([&](const QString& t) {
        text = t;
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i)
        QTest::qWait(50);
    return text;
}

TEST(WebView, LocalPageByPathIsShownAsHtml) {
    APPTEST_SKIP_WEBENGINE_UNDER_ASAN();
    testing_support::ScratchInstallDir dir;
    dir.Write("Launcher.hat",
              "<html><head><title>Realm</title></head><body><b>Welcome</b> home</body></html>");
    CWebBrowser2 browser;
    browser.resize(300, 200);
    browser.show();
    const std::string path = dir.path() + "/Launcher.hat";  // a path, no scheme
    QSignalSpy loaded(&browser, &CWebBrowser2::LoadFinished);
    browser.Navigate(path.c_str());
    ASSERT_TRUE(loaded.wait(20000));
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_EQ(browser.View()->title(), "Realm");
    EXPECT_EQ(PlainText(browser.View()).trimmed(), "Welcome home");

    EXPECT_EQ(browser.CoverState(), CWebBrowser2::Cover::kNone);
}

// A server that takes connections and never answers.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// What the view shows for each kind of page: the page itself, or the launcher's
// own line on the skin where there is nothing a player could read, and the loading
// mark while a page comes.
TEST(WebView, CoverSaysWhatThePageCannot) {
    APPTEST_SKIP_WEBENGINE_UNDER_ASAN();
    testing_support::ScratchInstallDir dir;
    dir.Write("www/plain.html", "<html><body>plain words</body></html>");
    apptest::HttpDir server(dir.path() + "/www");
    SilentServer silent;
    using Cover = CWebBrowser2::Cover;
    struct Case {
        const char* name;
        std::string address;
        bool ok;
        Cover cover;
        std::string text;  // the cover's line begins so
        bool engine;       // the engine was asked for the page
    };
    const Case cases[] = {
        {"missing local page", dir.path() + "/Launcher.hat", false, Cover::kMessage,
         "Launcher.hat is missing from the game folder.", false},
        {"empty address", "", false, Cover::kMessage, "The page could not be loaded (no address)",
         false},
        {"server that refuses", std::string(apptest::kDeadServer) + "notice.html", false,
         Cover::kMessage, "The page could not be loaded (", true},
        {"server's own 404 page", server.Url("missing.html"), true, Cover::kNone, "", true},
        {"plain page", server.Url("plain.html"), true, Cover::kNone, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWebBrowser2 browser;
        browser.resize(300, 200);
        browser.show();
        QSignalSpy loaded(&browser, &CWebBrowser2::LoadFinished);
        browser.Navigate(c.address.c_str());
        if (loaded.isEmpty()) {
            ASSERT_TRUE(loaded.wait(20000));
        }
        EXPECT_EQ(loaded.first().first().toBool(), c.ok);
        EXPECT_EQ(browser.CoverState(), c.cover);
        if (c.text.empty()) {
            EXPECT_TRUE(browser.CoverText().isEmpty()) << browser.CoverText().toStdString();
        } else {
            EXPECT_TRUE(browser.CoverText().startsWith(QString::fromStdString(c.text)))
                << browser.CoverText().toStdString();
        }
        EXPECT_EQ(browser.View() != nullptr, c.engine);
    }

    // A page that is still coming shows the loading mark, and the page after it
    // takes its place without a failure line for the one given up.
    CWebBrowser2 browser;
    browser.resize(300, 200);
    browser.show();
    QSignalSpy loaded(&browser, &CWebBrowser2::LoadFinished);
    browser.Navigate(silent.Url("notice.html").c_str());
    QTest::qWait(1500);
    EXPECT_EQ(browser.CoverState(), Cover::kLoading);
    EXPECT_EQ(browser.CoverText(), CWebBrowser2::kLoadingText);
    EXPECT_TRUE(loaded.isEmpty());
    browser.Navigate(server.Url("plain.html").c_str());
    ASSERT_TRUE(loaded.wait(20000));
    QTest::qWait(500);
    EXPECT_EQ(loaded.size(), 1);
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_EQ(browser.CoverState(), Cover::kNone);
}

// A page that sets no colours reads as in any browser: dark text on a light page.
TEST(WebView, PageWithoutColoursIsDarkOnLight) {
    APPTEST_SKIP_WEBENGINE_UNDER_ASAN();
    testing_support::ScratchInstallDir dir;
    dir.Write("Launcher.hat",
              "<html><body style='margin:0'><div style='font:bold 40px sans-serif'>"
              "WWWWWWWW</div></body></html>");
    CWebBrowser2 browser;
    browser.resize(300, 200);
    browser.show();
    QSignalSpy loaded(&browser, &CWebBrowser2::LoadFinished);
    browser.Navigate((dir.path() + "/Launcher.hat").c_str());
    ASSERT_TRUE(loaded.wait(20000));
    QImage shot;
    int light = 0, dark = 0;
    // The first frames may still be on their way.
    for (int i = 0; i < 40 && (light < 10000 || dark < 200); ++i) {
        QTest::qWait(100);
        shot = browser.grab().toImage();
        light = dark = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const int v = qGray(shot.pixel(x, y));
                light += v > 230;
                dark += v < 60;
            }
        }
    }
    EXPECT_GT(light, 10000) << "the page's background is not light";
    EXPECT_GT(dark, 200) << "the text is not dark";
}

// Waits until the page has laid out and painted, so that a click lands on it.
void WaitForPaint() {
    QTest::qWait(500);
}

// A link that opens a new window goes to the player's browser, only when clicked and
// only for web addresses; a page that opens windows by itself opens nothing.
TEST(WebView, NewWindowLinksGoToTheBrowserOnlyWhenClicked) {
    APPTEST_SKIP_WEBENGINE_UNDER_ASAN();
    std::vector<QUrl> opened;
    CWebBrowser2::SetExternalOpener([&](const QUrl& url) { opened.push_back(url); });
    testing_support::ScratchInstallDir dir;
    // Each link fills one half of the page.
    const char* page =
        "<html><body style='margin:0'>"
        "<script>window.open('http://127.0.0.1:9/popup');</script>"
        "<a target='_blank' href='%1' style='position:absolute;left:0;top:0;"
        "width:300px;height:100px;display:block'>a</a>"
        "<a target='_blank' href='%2' style='position:absolute;left:0;top:100px;"
        "width:300px;height:100px;display:block'>b</a>"
        "</body></html>";
    struct Case {
        const char* href;
        bool opens;
    };
    const Case cases[] = {
        // Pairs on one page: a link that opens shows that the clicks land.
        {"http://127.0.0.1:9/news?id=7", true},
        {"file:///etc/passwd", false},
        {"https://127.0.0.1:9/event", true},
        {"mailto:gm@example.com", false},
    };
    for (size_t pair = 0; pair < std::size(cases); pair += 2) {
        opened.clear();
        dir.Write(
            "Launcher.hat",
            QString::fromLatin1(page).arg(cases[pair].href, cases[pair + 1].href).toStdString());
        CWebBrowser2 browser;
        browser.resize(302, 202);
        browser.show();
        const std::string path = dir.path() + "/Launcher.hat";
        QSignalSpy loaded(&browser, &CWebBrowser2::LoadFinished);
        browser.Navigate(path.c_str());
        ASSERT_TRUE(loaded.wait(20000));
        WaitForPaint();
        EXPECT_TRUE(opened.empty()) << "a page opened a window by itself";
        for (size_t k = 0; k < 2; ++k) {
            const Case& c = cases[pair + k];
            opened.clear();
            QWidget* target = browser.View()->focusProxy();
            ASSERT_NE(target, nullptr);
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(150, 50 + 100 * int(k)));
            for (int i = 0; i < 40 && opened.empty(); ++i)
                QTest::qWait(50);
            if (c.opens) {
                ASSERT_EQ(opened.size(), 1u) << c.href;
                EXPECT_EQ(opened[0], QUrl(QString::fromLatin1(c.href)));
            } else {
                EXPECT_TRUE(opened.empty())
                    << c.href << " went to " << opened[0].toString().toStdString();
            }
        }
    }
    CWebBrowser2::SetExternalOpener(nullptr);
}

}  // namespace
