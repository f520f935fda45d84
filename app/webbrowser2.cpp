#include "app/webbrowser2.h"

#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QOpenGLWidget>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/pagecover.h"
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

// The keyboard's mark around the view while it, or the page in it, has the focus.
class FocusRing : public QWidget {
  public:
    explicit FocusRing(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QPen(QColor(11, 10, 18), 1));
        p.drawRect(rect().adjusted(2, 2, -3, -3));
        p.setPen(QPen(QColor(255, 241, 184), 2));
        p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
};

}  // namespace

CWebBrowser2::CWebBrowser2(QWidget* parent) : QFrame(parent) {
    // The engine draws its page through OpenGL into the window: a window made
    // without knowing that is made anew when the engine starts (it vanishes and comes
    // back, under another id). This stand-in tells it from the start.
    const QString platform = QGuiApplication::platformName();
    if (g_engineEnabled && platform != QLatin1String("offscreen") &&
        platform != QLatin1String("minimal")) {
        auto* glChild = new QOpenGLWidget(this);
        glChild->setGeometry(0, 0, 1, 1);
        glChild->hide();
    }
    cover_ = new PageCover(this, [this] { CoverPainted(); });
    cover_->hide();  // nothing to cover before the first page
    ring_ = new FocusRing(this);
    ring_->hide();
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        const bool inside = now && (now == this || isAncestorOf(now));
        ring_->setVisible(inside);
        if (inside)
            ring_->raise();
    });
    SetBorder(true);
    setStyleSheet(QStringLiteral("CWebBrowser2 { background: #05040a; }"));
}

CWebBrowser2::~CWebBrowser2() = default;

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
    cover_->setGeometry(contentsRect());
    ring_->setGeometry(rect());
}

void CWebBrowser2::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (view_)
        view_->setGeometry(contentsRect());
    cover_->setGeometry(contentsRect());
    ring_->setGeometry(rect());
}

CWebBrowser2::Cover CWebBrowser2::CoverState() const {
    if (cover_->isHidden())
        return Cover::kNone;
    return cover_->Loading() ? Cover::kLoading : Cover::kMessage;
}

QString CWebBrowser2::CoverText() const {
    return cover_->isHidden() ? QString() : cover_->Text();
}

void CWebBrowser2::ShowLine(const QString& line) {
    cover_->ShowLine(line);
    cover_->show();
    cover_->raise();
}

void CWebBrowser2::EnsureView() {
    if (view_)
        return;
    // The notice page is fetched anew at every start; a cache on disk would only
    // grow in the player's home.
    if (QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
        profile->httpCacheType() != QWebEngineProfile::MemoryHttpCache) {
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setHttpCacheMaximumSize(kHttpCacheBytes);
    }
    view_ = new QWebEngineView(this);
    view_->setGeometry(contentsRect());
    // Pages of a Korean installation without a declared charset are in code page 949.
    view_->settings()->setDefaultTextEncoding(QStringLiteral("EUC-KR"));
    view_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    // A page that cannot be had is said in the launcher's own words, on the skin.
    view_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    connect(view_->page(), &QWebEnginePage::newWindowRequested, this, &OnNewWindowRequested);
    connect(view_->page(), &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& info) {
                // A page the launcher has already given up for a line of its own.
                if (!engineShows_)
                    return;
                switch (info.status()) {
                    case QWebEngineLoadingInfo::LoadStartedStatus:
                        cover_->ShowLoading(QString::fromLatin1(kLoadingText));
                        break;
                    case QWebEngineLoadingInfo::LoadSucceededStatus:
                        cover_->hide();
                        emit LoadFinished(true);
                        break;
                    case QWebEngineLoadingInfo::LoadFailedStatus:
                        // A server's own error page (404) is a page like any other.
                        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
                            cover_->hide();
                            emit LoadFinished(true);
                        } else {
                            ShowLine(QString::fromLatin1(kFailedPageText).arg(info.errorString()));
                            emit LoadFinished(false);
                        }
                        break;
                    case QWebEngineLoadingInfo::LoadStoppedStatus:
                        break;  // a later navigation took its place
                }
            });
    view_->show();
    // The keyboard reaches the page when the view is tabbed to.
    const bool hadFocus = hasFocus();
    setFocusProxy(view_);
    if (hadFocus)
        view_->setFocus();
    cover_->raise();
    ring_->raise();
}

void CWebBrowser2::SetEngineEnabled(bool enabled) {
    g_engineEnabled = enabled;
}

void CWebBrowser2::SetExternalOpener(ExternalOpener opener) {
    Opener() = std::move(opener);
}

void CWebBrowser2::Refuse(const QString& line) {
    hasPending_ = false;
    engineShows_ = false;
    ShowLine(line);
    // The page before goes: nothing of it may play on behind the line.
    if (view_)
        view_->setUrl(QUrl(QStringLiteral("about:blank")));
    emit LoadFinished(false);
}

void CWebBrowser2::Navigate(const char* url) {
    last_ = QString::fromUtf8(url ? url : "");
    hasPending_ = false;
    if (last_.isEmpty()) {
        Refuse(QString::fromLatin1(kFailedPageText).arg(QStringLiteral("no address")));
        return;
    }
    const QString path = LocalPath(last_);
    if (!path.isEmpty() && !QFileInfo(path).isFile()) {
        Refuse(QString::fromLatin1(kMissingPageText).arg(QFileInfo(path).fileName()));
        return;
    }
    cover_->ShowLoading(QString::fromLatin1(kLoadingText));
    cover_->show();
    cover_->raise();
    if (!g_engineEnabled)
        return;
    if (view_) {
        Load(last_);
        return;
    }
    pending_ = last_;
    hasPending_ = true;
}

void CWebBrowser2::CoverPainted() {
    if (!hasPending_ || view_ || startQueued_ || !g_engineEnabled)
        return;
    // After this paint has reached the screen, not inside it.
    startQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        EnsureView();
        if (hasPending_) {
            hasPending_ = false;
            Load(pending_);
        }
    });
}

void CWebBrowser2::Load(const QString& address) {
    engineShows_ = true;
    const QString path = LocalPath(address);
    if (!path.isEmpty()) {
        QFile file(path);
        // A local page is HTML whatever its extension (Launcher.hat).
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
    view_->setUrl(QUrl::fromUserInput(address, QDir::currentPath()));
}
