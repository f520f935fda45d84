/*
 * Builds the launcher's popup menu from its host's state and the shared rate limiter, and carries
 * out what is chosen in it. PopupMenu builds a new menu at every opening, so check marks, labels
 * and the greyed entry are worked out at that moment. Preset and custom speeds both end in
 * ChooseRate, which sets the limiter first and writes the settings file second. The actions and
 * MenuMark keep a reference to the host, which must therefore outlive them.
 */
#include "app/launchermenu.h"

#include <QActionGroup>
#include <QInputDialog>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "config/gameconfig.h"
#include "platform/log.h"
#include "platform/msgbox.h"
#include "transfer/launchersettings.h"
#include "transfer/ratelimit.h"
#include "transfer/transferstatus.h"
#include "update/patchwindow.h"
#include "update/preloadwords.h"

namespace launchermenu {

namespace {

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

std::optional<uint64_t> AskInDialog(QWidget* parent, uint64_t current) {
    // A rejected text stays in `shown`, so after the error box the player corrects what was typed
    // instead of starting over.
    for (QString shown = QString::fromStdString(transfer::RateText(current));;) {
        bool ok = false;
        shown = QInputDialog::getText(
            parent, Text(kSpeedLimitText),
            QStringLiteral("Bytes per second, e.g. 2M, 500K or 1.5M (0: unlimited):"),
            QLineEdit::Normal, shown, &ok);
        if (!ok)
            return std::nullopt;
        auto rate = transfer::ParseRate(shown.toStdString());
        if (rate)
            return *rate;
        platform::MessageBox(rate.error().Message(), GameConfig.szCaption,
                             platform::kMbOk | platform::kMbSystemModal);
    }
}

// "512 KB/s", "2 MB/s", "1.5 MB/s".
QString RateLabel(uint64_t rate) {
    // The larger unit is tried first and only whole multiples count: 2097152 gives "2 MB/s", while
    // 1572864 is no whole number of MB and gives "1536 KB/s".
    for (auto [size, unit] : {std::pair{uint64_t{1} << 20, "MB/s"}, {uint64_t{1} << 10, "KB/s"}}) {
        if (rate >= size && rate % size == 0)
            return QString::number(rate / size) + " " + unit;
    }
    return QString::fromStdString(transfer::FormatRate(static_cast<double>(rate)));
}

}  // namespace

std::function<std::optional<uint64_t>(QWidget*, uint64_t)> g_askCustomRate = AskInDialog;

void ChooseRate(uint64_t bytesPerSecond) {
    transfer::SharedLimiter().SetRate(bytesPerSecond);
    platform::Log("download speed limit set to %s",
                  bytesPerSecond ? (transfer::RateText(bytesPerSecond) + "/s").c_str() : "none");
    // The limiter already has the new cap, so a failed save does not undo it.
    if (platform::Status saved = transfer::SaveLauncherSettings({bytesPerSecond}); !saved) {
        platform::Log("%s %s", kNotSavedText, saved.error().Message().c_str());
        platform::MessageBox(std::string(kNotSavedText) + "\n" + ReasonLine(saved.error()),
                             GameConfig.szCaption, platform::kMbOk | platform::kMbSystemModal);
    }
}

QMenu* BuildMenu(MenuHost& host) {
    auto* menu = new QMenu(&host.MenuWindow());
    menu->setObjectName("launcherMenu");
    const uint64_t current = transfer::SharedLimiter().Rate();

    QMenu* speed = menu->addMenu(Text(kSpeedLimitText));
    speed->setObjectName("speedMenu");
    // An action group is exclusive by default, so a single check mark moves between the presets
    // and Custom.
    auto* group = new QActionGroup(speed);
    bool preset = false;
    for (uint64_t rate : kPresetRates) {
        QAction* a = speed->addAction(rate ? RateLabel(rate) : Text(kUnlimitedText));
        a->setCheckable(true);
        a->setChecked(rate == current);
        a->setActionGroup(group);
        preset = preset || rate == current;
        QObject::connect(a, &QAction::triggered, menu, [rate] { ChooseRate(rate); });
    }
    speed->addSeparator();
    // When no preset matches, Custom takes the check and names the cap: at 3145728 it reads
    // "Custom… (3 MB/s)".
    QAction* custom = speed->addAction(
        preset ? Text(kCustomText) : Text(kCustomText) + " (" + RateLabel(current) + ")");
    custom->setCheckable(true);
    custom->setChecked(!preset);
    custom->setActionGroup(group);
    // The host is captured by reference but the cap by value, because `current` is gone once
    // BuildMenu has returned.
    QObject::connect(custom, &QAction::triggered, menu, [&host, current] {
        if (auto rate = g_askCustomRate(&host.MenuWindow(), current))
            ChooseRate(*rate);
    });

    if (const MenuHost::PreloadEntry entry = host.PreloadMenuEntry();
        entry != MenuHost::PreloadEntry::kNone) {
        QAction* preload = menu->addAction(Text(entry == MenuHost::PreloadEntry::kPause
                                                    ? update::kPausePreloadText
                                                    : update::kResumePreloadText));
        preload->setObjectName("preloadEntry");
        QObject::connect(preload, &QAction::triggered, menu,
                         [&host] { host.PauseOrResumePreload(); });
    }

    QAction* verify = menu->addAction(Text(kVerifyText));
    verify->setEnabled(host.RepairCanStart());
    QObject::connect(verify, &QAction::triggered, menu, [&host] {
        // Asked again: the state may have changed while the menu was open.
        if (host.RepairCanStart())
            host.StartRepair();
    });
    return menu;
}

void PopupMenu(MenuHost& host, const QPoint& globalPos) {
    QMenu* menu = BuildMenu(host);
    // popup() returns while the menu is still open, so the menu has to delete itself; otherwise
    // each opening would leave one more child on the window.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

QRect MenuMark::Place(int windowWidth) {
    // In a window 460 wide the mark starts at 460 - 16 - 2 - 16 = 426 and covers 426 to 441; two
    // free pixels follow, then the close corner from 444.
    return QRect(windowWidth - 16 - 2 - kWidth, 0, kWidth, kHeight);
}

MenuMark::MenuMark(MenuHost& host) : QWidget(&host.MenuWindow()), host_(host) {
    setObjectName("menuMark");
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Menu"));
    setGeometry(Place(host.MenuWindow().width()));
}

void MenuMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Three short gold bars, as the skin's frame; brighter under the pointer.
    const QColor gold = hover_ ? QColor(0xff, 0xf1, 0xb8) : QColor(0xd9, 0xa9, 0x3f);
    if (hover_)
        p.fillRect(rect(), QColor(0x4a, 0x3a, 0x22));
    // The drawing is laid out on a grid 14 units high, with the bars' tops at 3, 7 and 11; at
    // kHeight one unit is one pixel.
    const qreal unit = height() / 14.0;
    for (int i = 0; i < 3; ++i)
        p.fillRect(QRectF(3 * unit, (3 + 4 * i) * unit, width() - 6 * unit, 1.6 * unit), gold);
}

void MenuMark::mousePressEvent(QMouseEvent* e) {
    e->accept();  // not the start of a window drag
}

void MenuMark::mouseReleaseEvent(QMouseEvent* e) {
    // The widget that took the press also gets the release, even outside its bounds, so the rect
    // test lets the player slide off the mark to change their mind.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        PopupMenu(host_, mapToGlobal(QPoint(0, height())));
    e->accept();
}

void MenuMark::enterEvent(QEnterEvent*) {
    hover_ = true;
    update();
}

void MenuMark::leaveEvent(QEvent*) {
    hover_ = false;
    update();
}

}  // namespace launchermenu
