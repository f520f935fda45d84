#include "app/pagecover.h"

#include <QPainter>
#include <QTimerEvent>
#include <utility>

#include "app/skin.h"

namespace {
constexpr int kTurnMs = 60;
const QColor kBackground(11, 10, 18);
const QColor kGold(217, 169, 63);
const QColor kGoldLight(255, 241, 184);
}  // namespace

PageCover::PageCover(QWidget* parent, std::function<void()> onPainted)
    : QWidget(parent), onPainted_(std::move(onPainted)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PageCover::ShowLoading(const QString& text) {
    loading_ = true;
    text_ = text;
    // A hidden cover leaves the start to showEvent; restarting an active timer would put off its
    // next tick.
    if (isVisible() && !turn_.isActive())
        turn_.start(kTurnMs, this);
    update();
}

void PageCover::ShowLine(const QString& text) {
    loading_ = false;
    text_ = text;
    turn_.stop();
    update();
}

void PageCover::showEvent(QShowEvent*) {
    if (loading_)
        turn_.start(kTurnMs, this);
}

void PageCover::hideEvent(QHideEvent*) {
    turn_.stop();
}

void PageCover::timerEvent(QTimerEvent* event) {
    if (event->timerId() != turn_.timerId())
        return QWidget::timerEvent(event);
    // At 30 degrees a tick, 12 ticks of 60 ms make a full turn in about 0.72 s.
    angle_ = (angle_ + 30) % 360;
    update();
}

void PageCover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kBackground);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = MakeStatusFont();
    font.setPixelSize(13);
    font.setWeight(QFont::Normal);
    p.setFont(font);
    const QFontMetrics fm(font);
    QRect line(8, (height() - fm.height()) / 2, width() - 16, fm.height());
    if (loading_) {
        constexpr int kMark = 22;
        const QRectF mark((width() - kMark) / 2.0, line.top() - kMark - 10.0, kMark, kMark);
        p.setPen(QPen(QColor(kGold.red(), kGold.green(), kGold.blue(), 60), 3));
        p.drawEllipse(mark);
        p.setPen(QPen(kGoldLight, 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus sign
        // turns the 100-degree arc clockwise.
        p.drawArc(mark, -angle_ * 16, 100 * 16);
    }
    p.setPen(loading_ ? kGold : kGoldLight);
    p.drawText(line, Qt::AlignCenter | Qt::TextSingleLine,
               fm.elidedText(text_, Qt::ElideMiddle, line.width()));
    p.end();
    if (onPainted_)
        onPainted_();
}
