// The web view shows a local page by its path as HTML, whatever its extension.
#include <gtest/gtest.h>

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
    browser.Navigate(path.c_str());
    QSignalSpy loaded(browser.View(), &QWebEngineView::loadFinished);
    ASSERT_TRUE(loaded.wait(20000));
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_EQ(browser.View()->title(), "Realm");
    EXPECT_EQ(PlainText(browser.View()).trimmed(), "Welcome home");

    // An empty address shows an empty page.
    browser.Navigate("");
    ASSERT_TRUE(loaded.wait(20000));
    EXPECT_EQ(browser.View()->url().toString(), "about:blank");
    EXPECT_EQ(browser.LastNavigation(), "");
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
        browser.Navigate(path.c_str());
        QSignalSpy loaded(browser.View(), &QWebEngineView::loadFinished);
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
