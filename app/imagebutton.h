// A button whose face is a picture, for the skinned launcher window.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace dlg {

// Drawn at the picture's real size, centred, lighter while the mouse is over it and
// shifted while pressed. Without a picture it shows its text on a plain face.
class ImageButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ImageButton(QWidget* parent = nullptr);
    void SetImage(const QPixmap& image);
    const QPixmap& Image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    QPixmap image_;
    QPixmap hover_;
    bool hovered_ = false;
};

}  // namespace dlg
