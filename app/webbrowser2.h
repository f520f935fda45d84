// The embedded web view of the main window.
#pragma once

#include <QFrame>
#include <functional>

class QUrl;
class QWebEngineView;
class PageCover;

// Shows one page: a local file by its path or a page by its URL. The launcher only
// tells it where to go; the page loads on its own.
//
// The browser engine starts only once the view has been painted for the first
// time: starting it takes the UI thread for the better part of a second, and the
// window must be on screen before that. Until a page has loaded, and instead of a
// page that cannot be shown (a missing local file, an address that cannot be
// reached), a cover of the launcher's own lies over the view: a loading mark, or
// one short line that says what is wrong. A page that sets no colours of its own
// shows dark text on a light background, as any browser shows it.
class CWebBrowser2 : public QFrame {
    Q_OBJECT
  public:
    explicit CWebBrowser2(QWidget* parent = nullptr);
    ~CWebBrowser2() override;

    // Starts loading `url` and returns at once. A name without a scheme is a local
    // file; an empty name shows an empty page.
    void Navigate(const char* url);
    // The address the view was last sent to ("" before the first Navigate).
    const QString& LastNavigation() const { return last_; }
    // The view itself, created once the browser has been painted (null before).
    QWebEngineView* View() const { return view_; }

    // What the cover shows: nothing (the page is on show), the loading mark, or a
    // line of the launcher's own (CoverText()).
    enum class Cover { kNone, kLoading, kMessage };
    Cover CoverState() const;
    QString CoverText() const;

    void SetBorder(bool border);

    // The cover's lines.
    static constexpr char kLoadingText[] = "Loading...";
    static constexpr char kMissingPageText[] = "%1 is missing from the game folder.";
    static constexpr char kFailedPageText[] = "The page could not be loaded (%1).";

    // The web engine needs this before the application object exists (shared GL
    // contexts; no Chromium sandbox when running as root, where it cannot start;
    // no engine flags of its own: bench/launcher measured none that saves memory
    // without slowing the window).
    static void PrepareApplication();
    // The engine's HTTP cache: in memory, this size at most.
    static constexpr int kHttpCacheBytes = 8 * 1024 * 1024;
    // Without the engine, Navigate only records the address and the cover (tests of
    // the window's logic, which need no browser process).
    static void SetEngineEnabled(bool enabled);

    // Links that a page opens in a new window (target=_blank, window.open on a click)
    // go to the player's own browser: the view has no room for a second page. Only
    // http and https addresses, and only when the player clicked. The opener is
    // replaceable for tests; by default it hands the address to the desktop.
    using ExternalOpener = std::function<void(const QUrl&)>;
    static void SetExternalOpener(ExternalOpener opener);

  signals:
    // A navigation came to its end: shown (true) or covered by a line (false).
    void LoadFinished(bool ok);

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    // The cover has been painted: the window is on screen, the engine may start.
    void CoverPainted();
    void EnsureView();
    void Load(const QString& address);
    void ShowLine(const QString& line);
    // Shows `line` instead of any page and ends the navigation as failed.
    void Refuse(const QString& line);

    QWebEngineView* view_ = nullptr;
    PageCover* cover_ = nullptr;
    QWidget* ring_ = nullptr;  // the focus mark
    QString last_;
    QString pending_;  // waits for the engine
    bool hasPending_ = false;
    bool startQueued_ = false;
    bool engineShows_ = false;  // the engine's loads decide the cover
};
