#include "app/imagebutton.h"

#include <QEnterEvent>
#include <QImage>
#include <QPainter>

namespace dlg {

ImageButton::ImageButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void ImageButton::SetImage(const QPixmap& image) {
    image_ = image;
    hover_ = QPixmap();
    if (!image.isNull()) {
        // The hover face: the picture with a warm light over it.
        QImage lit = image.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter p(&lit);
        p.setCompositionMode(QPainter::CompositionMode_Screen);
        p.fillRect(lit.rect(), QColor(70, 55, 25));
        p.end();
        hover_ = QPixmap::fromImage(lit);
    }
    update();
}

void ImageButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ImageButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ImageButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int shift = isDown() ? 1 : 0;
    if (!image_.isNull()) {
        const QPixmap& face = hovered_ && isEnabled() ? hover_ : image_;
        // In the picture's own pixels: art made at twice the size is drawn at half.
        const QSize size = face.deviceIndependentSize().toSize();
        const QPoint at((width() - size.width()) / 2 + shift,
                        (height() - size.height()) / 2 + shift);
        p.drawPixmap(at, face);
    } else {
        p.fillRect(rect(), QColor(40, 34, 28));
        p.setPen(QColor(217, 169, 63));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        p.drawText(rect().translated(shift, shift), Qt::AlignCenter, text());
    }
    if (hasFocus()) {
        // Light on dark, so that it shows on any picture.
        p.setPen(QPen(QColor(11, 10, 18), 1));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        p.setPen(QPen(QColor(255, 241, 184), 2));
        p.drawRect(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
}

}  // namespace dlg
