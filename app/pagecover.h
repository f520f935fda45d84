// What the web view shows while it has no page to show: a loading mark, or one
// short line of the launcher's own, drawn on the skin's colours.
#pragma once

#include <QBasicTimer>
#include <QString>
#include <QWidget>

class CWebBrowser2;

class PageCover : public QWidget {
  public:
    explicit PageCover(CWebBrowser2* owner);

    // The loading mark (a turning arc above `text`); it turns while it is on show.
    void ShowLoading(const QString& text);
    // A line of text, without the mark.
    void ShowLine(const QString& text);
    bool Loading() const { return loading_; }
    const QString& Text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    CWebBrowser2* owner_;
    QBasicTimer turn_;
    QString text_;
    bool loading_ = false;
    int angle_ = 0;
};
