#include "app/webbrowser2.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/textcodec.h"

namespace {

// The file path of a local name, or "" when `url` is a web address.
QString LocalPath(const QString& url) {
    if (url.startsWith('/'))
        return url;
    const QUrl u(url);
    if (u.isLocalFile())
        return u.toLocalFile();
    return QString();
}

// Pages handed over whole; larger ones are opened by their path.
constexpr qint64 kMaxInlinePage = 1536 * 1024;

bool g_engineEnabled = true;

CWebBrowser2::ExternalOpener& Opener() {
    static CWebBrowser2::ExternalOpener opener = [](const QUrl& url) {
        QDesktopServices::openUrl(url);
    };
    return opener;
}

// A new window is asked for: the address goes to the player's browser when a click
// asked for it and it is a web address (a page must not start other programs
// through file: or custom schemes).
void OnNewWindowRequested(QWebEngineNewWindowRequest& request) {
    const QUrl url = request.requestedUrl();
    const QString scheme = url.scheme().toLower();
    if (!request.isUserInitiated() || !url.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;
    if (Opener())
        Opener()(url);
}

}  // namespace

CWebBrowser2::CWebBrowser2(QWidget* parent) : QFrame(parent) {
    SetBorder(true);
    setStyleSheet(QStringLiteral("CWebBrowser2 { background: #05040a; }"));
}

void CWebBrowser2::PrepareApplication() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine reports its GL set-up and switches on every start; that is no
    // business of a player's terminal (QT_LOGGING_RULES can still turn it on).
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

void CWebBrowser2::SetBorder(bool border) {
    setFrameStyle(border ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
    setLineWidth(1);
    if (view_)
        view_->setGeometry(contentsRect());
}

void CWebBrowser2::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (view_)
        view_->setGeometry(contentsRect());
}

void CWebBrowser2::EnsureView() {
    if (view_)
        return;
    view_ = new QWebEngineView(this);
    view_->setGeometry(contentsRect());
    view_->page()->setBackgroundColor(QColor(5, 4, 10));
    // Pages of a Korean installation without a declared charset are in code page 949.
    view_->settings()->setDefaultTextEncoding(QStringLiteral("EUC-KR"));
    view_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    connect(view_->page(), &QWebEnginePage::newWindowRequested, this, &OnNewWindowRequested);
    view_->show();
}

void CWebBrowser2::SetEngineEnabled(bool enabled) {
    g_engineEnabled = enabled;
}

void CWebBrowser2::SetExternalOpener(ExternalOpener opener) {
    Opener() = std::move(opener);
}

void CWebBrowser2::Navigate(const char* url) {
    last_ = QString::fromUtf8(url ? url : "");
    if (!g_engineEnabled)
        return;
    EnsureView();
    if (last_.isEmpty()) {
        view_->setUrl(QUrl(QStringLiteral("about:blank")));
        return;
    }
    const QString path = LocalPath(last_);
    if (!path.isEmpty()) {
        QFile file(path);
        // A local page is HTML whatever its extension (Launcher.hat). A missing
        // file is left to the view's own error page.
        if (file.size() <= kMaxInlinePage && file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            const bool utf8 = platform::IsValidUtf8(
                std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
            view_->setContent(
                bytes,
                utf8 ? QStringLiteral("text/html;charset=UTF-8") : QStringLiteral("text/html"),
                QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
        } else {
            view_->setUrl(QUrl::fromLocalFile(path));
        }
        return;
    }
    view_->setUrl(QUrl::fromUserInput(last_, QDir::currentPath()));
}
