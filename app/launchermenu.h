// The launcher's own menu, opened by a right-click on the window, the keyboard's menu
// key, or a click on the small mark in the title strip: the download speed limit,
// "Verify and repair game files" and, while the next update is pre-loaded, its pause.
// The design's controls stay as they are; the menu and its mark are additions beside
// them.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

class QMenu;

namespace launchermenu {

// What the menu needs of the window it belongs to.
class MenuHost {
  public:
    virtual ~MenuHost() = default;
    // The window: the menu's parent and the mark's.
    virtual QWidget& MenuWindow() = 0;
    // Whether verify and repair may start now: never beside an update or another
    // repair, both of which write the installation. The entry is greyed otherwise.
    virtual bool RepairCanStart() const = 0;
    // Starts verify and repair (the repair run on a worker thread, its progress in
    // the status line).
    virtual void StartRepair() = 0;

    // The pre-load of the next update: while it runs the menu offers to pause it,
    // once paused to go on; no entry otherwise.
    enum class PreloadEntry { kNone, kPause, kResume };
    virtual PreloadEntry PreloadMenuEntry() const { return PreloadEntry::kNone; }
    virtual void PauseOrResumePreload() {}
};

// The texts of the menu.
constexpr char kSpeedLimitText[] = "Download speed limit\u2026";
constexpr char kVerifyText[] = "Verify and repair game files";
constexpr char kUnlimitedText[] = "Unlimited";
constexpr char kCustomText[] = "Custom\u2026";
constexpr char kNotSavedText[] = "The download speed limit could not be saved.";

// The caps the menu offers, bytes per second (0: unlimited); Custom asks for any other.
constexpr uint64_t kPresetRates[] = {0, 512 * 1024, 1024 * 1024, 2 * 1024 * 1024, 5 * 1024 * 1024};

// Asks the player for a custom cap, showing `current`; none when cancelled. Tests
// replace it; by default a small input dialog.
extern std::function<std::optional<uint64_t>(QWidget* parent, uint64_t current)> g_askCustomRate;

// Builds the menu for `host` as things stand now (the current cap checked, verify
// greyed while it cannot start). The caller owns it.
QMenu* BuildMenu(MenuHost& host);

// Opens the menu at `globalPos` and runs the chosen entry.
void PopupMenu(MenuHost& host, const QPoint& globalPos);

// Puts `bytesPerSecond` in force for the run and keeps it in the installation's
// settings file; a file that cannot be written is said in a box (the cap still
// holds for this run). UI thread.
void ChooseRate(uint64_t bytesPerSecond);

// The mark in the title strip, left of the close corner: a click opens the menu
// under it. It takes the place of nothing the design puts there.
class MenuMark : public QWidget {
  public:
    static constexpr int kWidth = 16;
    static constexpr int kHeight = 14;
    // Its place: beside the 16-pixel close corner at the top right.
    static QRect Place(int windowWidth);

    explicit MenuMark(MenuHost& host);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    MenuHost& host_;
    bool hover_ = false;
};

}  // namespace launchermenu
