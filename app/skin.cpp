/*
 * Holds the pictures, the font and the status text that the launcher's drawing code shares, and
 * paints the status text. LoadSkin fills the picture pointers and applies the skin's metrics.
 * DrawStatusText stores a text in a fixed buffer and asks the current StatusLine to repaint;
 * paintEvent later reads that buffer and the font, so nothing is painted before DrawStatusText has
 * made the font.
 */
#include "app/skin.h"

#include <QFontDatabase>
#include <QPainter>
#include <cstring>

#include "app/launcherdlgptr.h"
#include "app/scaledpicture.h"
#include "app/skinmetrics.h"
#include "platform/textcodec.h"
#include "update/launcherstate.h"

QPixmap* g_hbmStart = nullptr;
QPixmap* g_hbmConfig = nullptr;
QPixmap* g_hbmClose = nullptr;

const char kBackgroundImage[] = ":/res/background135.png";
const char kStartImage[] = ":/res/start136.png";
const char kConfigImage[] = ":/res/config138.png";
const char kCloseImage[] = ":/res/close139.png";
const char kWindowIcon[] = ":/res/icon143.png";

char g_szDrawnStatusText[kDrawnStatusSize] = "";
QFont* g_hStatusFont = nullptr;
int g_nStatusDrawCount = 0;
QPoint g_ptDragAnchor(-1, -1);

namespace {

StatusLine* g_currentLine = nullptr;

QPixmap* LoadPicture(const char* path) {
    QPixmap pm = dlg::LoadPicture(QString::fromLatin1(path));
    // Null marks a picture that did not load, so the next LoadSkin tries it again, while loaded
    // ones are kept.
    return pm.isNull() ? nullptr : new QPixmap(pm);
}

// Cuts `text` to at most `limit` bytes. A UTF-8 text is cut before a character,
// never inside one, so that it still reads as UTF-8.
size_t CutLength(const char* text, size_t limit) {
    size_t n = strnlen(text, limit + 1);
    if (n <= limit)
        return n;
    n = limit;
    if (platform::IsValidUtf8(text)) {
        // With a limit of 4, "abc" followed by a three-byte character has a continuation byte at
        // index 4; n steps back to 3, the lead byte, and "abc" is kept.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    return n;
}

}  // namespace

void LoadSkin() {
    // The pictures are compiled into this static library; make sure they are linked.
    Q_INIT_RESOURCE(resources);
    if (!g_hbmStart)
        g_hbmStart = LoadPicture(kStartImage);
    if (!g_hbmConfig)
        g_hbmConfig = LoadPicture(kConfigImage);
    if (!g_hbmClose)
        g_hbmClose = LoadPicture(kCloseImage);
    ApplySkinMetrics();
}

QFont MakeStatusFont() {
    QFont font;
    QStringList families;
    for (const char* face : {"Gulim", "굴림", "GulimChe", "Noto Sans CJK KR", "Noto Sans KR",
                             "NanumGothic", "UnDotum", "Baekmuk Gulim"}) {
        // Only installed families are listed, in order of preference; with none of them Qt's
        // default family stays.
        if (QFontDatabase::hasFamily(QString::fromUtf8(face)))
            families << QString::fromUtf8(face);
    }
    if (!families.isEmpty())
        font.setFamilies(families);
    font.setPixelSize(11);
    font.setWeight(QFont::Light);
    font.setStyleStrategy(QFont::PreferDefault);
    return font;
}

void DrawStatusText(const char* text) {
    if (text && std::strcmp(text, g_szDrawnStatusText) == 0)
        return;
    // Without a window the text is not recorded, so the same text is still taken as new once there
    // is one.
    if (!g_pLauncherDlg)
        return;
    if (!g_hStatusFont)
        g_hStatusFont = new QFont(MakeStatusFont());
    // A null text keeps the stored one and only asks for another repaint.
    if (text) {
        // Clearing the whole buffer supplies the terminating zero, since at most kDrawnStatusSize
        // - 1 bytes are copied over it.
        std::memset(g_szDrawnStatusText, 0, sizeof g_szDrawnStatusText);
        std::memcpy(g_szDrawnStatusText, text, CutLength(text, kDrawnStatusSize - 1));
    }
    ++g_nStatusDrawCount;
    if (StatusLine* line = StatusLine::Current()) {
        line->raise();
        line->update();
    }
}

StatusLine::StatusLine(QWidget* parent) : QWidget(parent) {
    // Mouse events pass through to what lies beneath, so the line does not block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    g_currentLine = this;
}

StatusLine::~StatusLine() {
    // A newer line may have taken the place already, and must stay current when an older one is
    // destroyed.
    if (g_currentLine == this)
        g_currentLine = nullptr;
}

StatusLine* StatusLine::Current() {
    return g_currentLine;
}

void StatusLine::paintEvent(QPaintEvent*) {
    if (!g_szDrawnStatusText[0] || !g_hStatusFont)
        return;
    const QString text = QString::fromStdString(platform::ToDisplayUtf8(g_szDrawnStatusText));
    QPainter p(this);
    p.setFont(*g_hStatusFont);
    const QFontMetrics fm(*g_hStatusFont);
    // The black box is only as large as the text, so the rest of the widget stays transparent.
    const QRect box(g_nStatusX, g_nStatusY, fm.horizontalAdvance(text), fm.height());
    p.fillRect(box, Qt::black);
    p.setPen(QColor(128, 128, 128));
    p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}
