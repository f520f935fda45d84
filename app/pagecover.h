// What the web view shows while it has no page to show: a loading mark, or one
// short line of the launcher's own, drawn on the skin's colours.
#pragma once

#include <QBasicTimer>
#include <QString>
#include <QWidget>
#include <functional>

class PageCover : public QWidget {
  public:
    // `onPainted` runs after each paint: the window is then on screen.
    PageCover(QWidget* parent, std::function<void()> onPainted);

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
    std::function<void()> onPainted_;
    QBasicTimer turn_;
    QString text_;
    bool loading_ = false;
    int angle_ = 0;
};
