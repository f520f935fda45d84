// The embedded web view of the main window.
#pragma once

#include <QFrame>
#include <functional>

class QUrl;
class QWebEngineView;

// Shows one page: a local file by its path or a page by its URL. The launcher only
// tells it where to go; loading and its errors are the view's own business.
class CWebBrowser2 : public QFrame {
    Q_OBJECT
  public:
    explicit CWebBrowser2(QWidget* parent = nullptr);

    // Starts loading `url` and returns at once. A name without a scheme is a local
    // file; an empty name shows an empty page.
    void Navigate(const char* url);
    // The address the view was last sent to ("" before the first Navigate).
    const QString& LastNavigation() const { return last_; }
    // The view itself, created on the first Navigate (null before).
    QWebEngineView* View() const { return view_; }

    void SetBorder(bool border);

    // The web engine needs this before the application object exists (shared GL
    // contexts; no Chromium sandbox when running as root, where it cannot start).
    static void PrepareApplication();
    // Without the engine, Navigate only records the address (tests of the window's
    // logic, which need no browser process).
    static void SetEngineEnabled(bool enabled);

    // Links that a page opens in a new window (target=_blank, window.open on a click)
    // go to the player's own browser: the view has no room for a second page. Only
    // http and https addresses, and only when the player clicked. The opener is
    // replaceable for tests; by default it hands the address to the desktop.
    using ExternalOpener = std::function<void(const QUrl&)>;
    static void SetExternalOpener(ExternalOpener opener);

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void EnsureView();
    QWebEngineView* view_ = nullptr;
    QString last_;
};
