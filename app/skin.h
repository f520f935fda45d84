// The skinned main window's pictures, its status line and drag state.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QWidget>

// Pictures of the Start, Config and Close buttons, loaded when the window is
// created and kept until the process ends (null when a picture is missing).
extern QPixmap* g_hbmStart;
extern QPixmap* g_hbmConfig;
extern QPixmap* g_hbmClose;

// Resource paths of the pictures.
extern const char kBackgroundImage[];  // 624 x 516
extern const char kStartImage[];       // 98 x 56
extern const char kConfigImage[];      // 71 x 26
extern const char kCloseImage[];       // 71 x 26
extern const char kWindowIcon[];

// Loads the three button pictures and sets the skin metrics (kSkinMetrics).
void LoadSkin();

// The status line: the last text drawn (at most 255 characters) and the font.
constexpr int kDrawnStatusSize = 256;
extern char g_szDrawnStatusText[kDrawnStatusSize];
extern QFont* g_hStatusFont;
// How many times the status line was drawn (each call that drew).
extern int g_nStatusDrawCount;

// Draws `text` as the status line and remembers it; an unchanged text is not drawn
// again, and null draws the last text again. Does nothing before the main dialog
// exists. UI thread only.
void DrawStatusText(const char* text);

// The status font: Gulim where it is installed, otherwise a Korean-capable face.
QFont MakeStatusFont();

// The anchor of an armed window drag, in client coordinates; x == -1: none.
extern QPoint g_ptDragAnchor;

// Draws the status line above every other control of the window, at
// (g_nStatusX, g_nStatusY): grey text on black character cells. It takes no mouse
// input, so clicks and drags reach the window below it. The line made last is the
// one DrawStatusText draws on, until it is destroyed.
class StatusLine : public QWidget {
  public:
    explicit StatusLine(QWidget* parent);
    ~StatusLine() override;
    static StatusLine* Current();

  protected:
    void paintEvent(QPaintEvent*) override;
};
