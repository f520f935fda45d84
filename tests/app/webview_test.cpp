// The web view shows a local page by its path as HTML, whatever its extension.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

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

}  // namespace
